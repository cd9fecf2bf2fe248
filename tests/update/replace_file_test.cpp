/*
 * Exercises the swap of a program file for a downloaded one. replace_file moves the target aside
 * to an old name, copies the new file in with the target's mode, then tidies up; if the copy
 * fails, the target is moved back. Its file operations come in a table, so tests take the real
 * ones and swap single entries to force errors that are hard to cause on a real disk.
 * RunningProgram supplies a target that a live process is executing.
 */
#include "update/replace_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "base/files.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/env.hpp"

namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary | std::ios::trunc) << data; }
// A missing file reads as a marker text, so a comparison fails with a readable message instead of
// throwing.
std::string read(const fs::path& p) { return base::read_file(p).value_or("<none>"); }
// Directory order is not fixed; a set makes the comparison independent of it.
std::set<std::string> names_in(const fs::path& d) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(d)) out.insert(e.path().filename().string());
  return out;
}

// A copy of /bin/sleep under the target's name, running until the test ends.
struct RunningProgram {
  pid_t pid = -1;
  explicit RunningProgram(const fs::path& file) {
    // Overwrites because the target may already exist, as in the first test.
    fs::copy_file("/bin/sleep", file, fs::copy_options::overwrite_existing);
    pid = testsupport::exec_child({file.string(), "300"}, {}, "/dev/null", "/dev/null");
    // Running from the file once /proc/PID/exe names it.
    for (int i = 0; i < 500; ++i) {
      std::error_code ec;
      // Until the exec has happened, the link still names the test binary. The loop gives it 500
      // tries of 10 ms, about five seconds, and the error code keeps an unreadable link from
      // throwing.
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == file) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the test program did not start from " + file.string());
  }
  ~RunningProgram() { testsupport::end_child(pid); }
  // Signal 0 delivers nothing; it just asks whether the process exists.
  bool alive() const { return ::kill(pid, 0) == 0; }
};

class Replace : public ::testing::Test {
 protected:
  testsupport::TempDir dir{"od-replace"};
  fs::path target = dir.path / "ondara", fresh = dir.path / "ondara-update-1.exe";
};

TEST_F(Replace, PlainAndRunningTargetsGetTheNewBytesAndKeepTheirMode) {
  write(target, "old program");
  ::chmod(target.c_str(), 0750);
  write(fresh, "new program");
  ::chmod(fresh.c_str(), 0600);
  ASSERT_TRUE(update::replace_file(fresh, target));
  EXPECT_EQ(read(target), "new program");
  // The package had mode 0600; the result must have the 0750 of the file it replaces, or the new
  // program could not be executed.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask, fs::perms(0750));
  EXPECT_EQ(names_in(dir.path), std::set<std::string>{"ondara"});

  // Linux refuses to write into a program file that is being executed. Moving it aside works,
  // because the process keeps its file under whatever name, so it must still be alive afterwards.
  RunningProgram running(target);
  write(fresh, "newer program");
  auto st = update::replace_file(fresh, target);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(read(target), "newer program");
  EXPECT_TRUE(running.alive());
  EXPECT_FALSE(fs::exists(fresh));
}

TEST_F(Replace, UndeletableOldFileGetsAFreshNameAndIsScheduled) {
  write(target, "v2");
  write(fresh, "v3");
  write(update::old_name_of(target), "v1 still running");
  write(dir.path / "ondara.old-77-0", "v0");
  auto ops = update::real_file_ops();
  std::vector<fs::path> scheduled;
  // Saved before the entry is replaced: the replacement still needs the real function, and calling
  // ops.remove from inside itself would never end.
  auto real_remove = ops.remove;
  ops.remove = [&](const fs::path& p) { return p == update::old_name_of(target) ? EBUSY : real_remove(p); };
  // Operations return an errno value, so the 0 after the comma reports success.
  ops.delete_at_restart = [&](const fs::path& p) { return scheduled.push_back(p), 0; };
  // A fixed time text makes the fallback names predictable: ondara.old-77-0, then -1 and so on.
  ops.now_text = [] { return std::string("77"); };
  ASSERT_TRUE(update::replace_file(fresh, target, ops));
  EXPECT_EQ(read(target), "v3");
  EXPECT_EQ(scheduled, std::vector<fs::path>{dir.path / "ondara.old"});
  EXPECT_EQ(read(dir.path / "ondara.old"), "v1 still running");
  // ondara.old-77-0 was taken, so the target went to -1, which the tidy step removed.
  EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"ondara", "ondara.old", "ondara.old-77-0"}));

  // All hundred fallback names taken: the "x" name.
  for (int i = 1; i < 100; ++i) write(dir.path / ("ondara.old-77-" + std::to_string(i)), "v");
  // The earlier swap used up the package, so a new one is needed.
  write(fresh, "v4");
  std::vector<std::pair<fs::path, fs::path>> renames;
  auto real_rename = ops.rename;
  ops.rename = [&](const fs::path& a, const fs::path& b) { return renames.emplace_back(a, b), real_rename(a, b); };
  ASSERT_TRUE(update::replace_file(fresh, target, ops));
  ASSERT_FALSE(renames.empty());
  // The first rename is the one that moves the target aside, so its destination shows which old
  // name was picked.
  EXPECT_EQ(renames[0].second, dir.path / "ondara.old-77-x");
  EXPECT_EQ(read(target), "v4");
}

TEST_F(Replace, RefusedRenameNamesTheRealHolder) {
  RunningProgram running(target);
  std::string before = read(target);
  write(fresh, "new");
  auto ops = update::real_file_ops();
  // Refusing at the first step means nothing has been moved yet, so both files must be unchanged
  // below.
  ops.rename = [](const fs::path&, const fs::path&) { return EACCES; };
  auto st = update::replace_file(fresh, target, ops);
  ASSERT_FALSE(st);
  std::string want = "Umbenennen fehlgeschlagen: " + update::os_error_text(EACCES);
  EXPECT_TRUE(st.error().text().starts_with(want)) << st.error().text();
  EXPECT_NE(st.error().text().find("os error 13"), std::string::npos);
  EXPECT_NE(st.error().text().find(" (gehalten von: "), std::string::npos) << st.error().text();
  // The holder is looked up among the real processes. Its session number depends on the machine,
  // so the match stops before it.
  EXPECT_NE(st.error().text().find("PID " + std::to_string(running.pid) + " \"ondara\" Sitzung "), std::string::npos)
      << st.error().text();
  EXPECT_EQ(read(target), before);
  EXPECT_EQ(read(fresh), "new");
}

TEST_F(Replace, FailedCopyPutsTheTargetBack) {
  write(target, "old program");
  // The package vanished before the copy; and a copy that fails half way (disk full).
  auto st = update::replace_file(fresh, target);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Ersetzen fehlgeschlagen: " + update::os_error_text(ENOENT));
  EXPECT_EQ(read(target), "old program");
  EXPECT_EQ(names_in(dir.path), std::set<std::string>{"ondara"});

  write(fresh, "new");
  auto ops = update::real_file_ops();
  // Stands in for a copy that removes its own partial output and returns the error, which leaves
  // the target's name free for the move back.
  ops.copy = [](const fs::path&, const fs::path& to, mode_t) {
    write(to, "ne");  // part written, then the disk is full
    ::unlink(to.c_str());
    return ENOSPC;
  };
  st = update::replace_file(fresh, target, ops);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Ersetzen fehlgeschlagen: " + update::os_error_text(ENOSPC));
  EXPECT_EQ(read(target), "old program");
  EXPECT_EQ(read(fresh), "new");  // kept for the next clean-up
}

TEST(Holders, SuffixFormatAndTime) {
  // No holders give an empty text, so the suffix can be appended to an error without a check.
  EXPECT_EQ(update::holder_suffix({}), "");
  // The largest 32-bit session number must print unsigned, not as -1.
  EXPECT_EQ(update::holder_suffix({{12, "ondara", "3"}, {40, "x", "4294967295"}}),
            " (gehalten von: PID 12 \"ondara\" Sitzung 3, PID 40 \"x\" Sitzung 4294967295)");
  base::ManualClock clock;  // wall time 1'700'000'000
  EXPECT_EQ(update::unix_now_text(clock), "1700000000");
  EXPECT_EQ(update::old_name_of("/a/ondara"), fs::path("/a/ondara.old"));
  // The old name replaces the extension rather than adding to it, so both spellings lead to the
  // same file.
  EXPECT_EQ(update::old_name_of("/a/ondara.exe"), fs::path("/a/ondara.old"));
}

}  // namespace
