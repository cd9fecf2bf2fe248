// The autostart decision table and comparison key, the entry file, and the
// process utilities (other tools, ending a folder's programs, pending deletes).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/files.hpp"
#include "platform/process_names.hpp"
#include "service/autostart.hpp"
#include "service/procs.hpp"
#include "tests/support/env.hpp"

// Handed to posix_spawn so that the children inherit this process's environment.
extern char** environ;

namespace {

using namespace autostart;
using testsupport::EnvGuard;
using testsupport::TempDir;
namespace fs = std::filesystem;

TEST(Autostart, ComparisonKeyTable) {
  const std::string wanted = "\"/opt/Ondara/ondara\" --tray";
  struct Case {
    std::string entry;
    bool same;
  };
  // Only the program path is compared. Quotes, leading spaces, letter case, the direction of
  // slashes and the arguments make no difference, and a blank entry matches nothing.
  std::vector<Case> cases = {
      {"\"/OPT/ONDARA/ONDARA\" --tray", true},
      {"/opt/Ondara/ondara --tray", true},
      {"  \"/opt/Ondara/ondara\"", true},
      {"\\opt\\Ondara\\ondara", true},
      {"/opt/Ondara/other --tray", false},
      {"   ", false},
      {"\"/opt/Ondara/ondara", true},  // an unclosed quote runs to the end
  };
  for (const auto& c : cases) EXPECT_EQ(same_program(c.entry, wanted), c.same) << c.entry;
  // Without quotes the path ends at the first space, so a folder name with a space is cut there.
  // Keys are in lower case with backslashes.
  EXPECT_EQ(comparison_key("/opt/Brenvik Remote/ondara --tray"), "\\opt\\brenvik");
  // Lower-casing also covers letters outside ASCII.
  EXPECT_EQ(comparison_key("\"/Ä/Ö\""), "\\ä\\ö");
  // Two empty keys do not count as the same program.
  EXPECT_FALSE(same_program("", ""));
}

TEST(Autostart, ReconcileTable) {
  using A = AutostartAction;
  const std::string w = "\"/opt/Ondara/ondara\" --tray";
  struct Case {
    bool service, installed, org, off;
    std::optional<std::string> entry;
    A want;
  };
  // Columns are service, installed, organisation, switched off, entry. With the service, an
  // existing entry is removed and a missing one stays missing. Without it, a missing entry is
  // enabled for an installed or organisation copy unless the user switched it off. An entry for
  // another program is repointed even when switched off is set, and a blank entry counts as
  // present but foreign.
  std::vector<Case> cases = {
      {true, true, false, false, w, A::Remove},          {true, false, true, true, std::nullopt, A::Nothing},
      {false, true, false, false, std::nullopt, A::Enable}, {false, false, true, false, std::nullopt, A::Enable},
      {false, true, true, true, std::nullopt, A::Nothing},  {false, false, false, false, std::nullopt, A::Nothing},
      {false, false, false, true, w, A::Nothing},           {false, false, false, true, "/tmp/dl/ondara --tray", A::Repoint},
      {false, false, false, false, "   ", A::Repoint},
  };
  for (const auto& c : cases) {
    Facts f;
    f.service = c.service;
    f.installed = c.installed;
    f.organisation = c.org;
    f.switched_off = c.off;
    f.entry = c.entry;
    f.wanted = w;
    EXPECT_EQ(choose_action(f), c.want) << c.service << c.installed << c.org << c.off << c.entry.value_or("-");
  }
  Facts f;
  f.service = true;
  EXPECT_EQ(log_text(f, A::Remove, base::ok()),
            "autostart: Remove (service true, installed false, organisation false, switched off by user false) -> ok");
  // Doing nothing gives no log line at all.
  EXPECT_EQ(log_text(f, A::Nothing, base::ok()), std::nullopt);
}

TEST(Autostart, EntryFileRoundTripAndDamagedEntries) {
  TempDir d;
  EnvGuard g{"XDG_CONFIG_HOME"};
  setenv("XDG_CONFIG_HOME", d.path.c_str(), 1);
  EXPECT_EQ(run_entry(), std::nullopt);
  ASSERT_TRUE(set_run_entry(true));
  auto e = run_entry();
  ASSERT_TRUE(e);
  EXPECT_TRUE(same_program(*e, tray_command())) << *e;
  // Each of these reads as no entry: text without a group, a hidden entry, an Exec line under the
  // wrong group, and a very long file without any structure.
  for (std::string bad : std::vector<std::string>{"garbage", "[Desktop Entry]\nHidden=true\nExec=/x --tray\n", "[Other]\nExec=/x\n",
                          std::string(100000, 'x')}) {
    ASSERT_TRUE(base::write_file_atomic(entry_file(), bad));
    EXPECT_EQ(run_entry(), std::nullopt) << bad.substr(0, 40);
  }
  // The file still holds the last damaged text; switching off deletes it whatever it contains.
  ASSERT_TRUE(set_run_entry(false));
  EXPECT_FALSE(fs::exists(entry_file()));
  EXPECT_TRUE(set_run_entry(false));  // already gone counts as done
}

TEST(Procs, OtherRemoteToolsTable) {
  // Case, trailing spaces and a missing .exe are tolerated, and the hit is reported in its listed
  // form: anydesk comes back as anydesk.exe. A longer name such as teamviewer.exe.bak is no match.
  std::vector<std::string> names = {"bash", "TeamViewer.exe ", "teamviewer.exe.bak", "anydesk", "RustDesk.EXE", "x"};
  std::vector<std::string> found;
  // pos carries the search on from one call to the next, so each hit is reported once. After the
  // last one it stands at the end of the list.
  size_t pos = 0;
  while (auto n = procs::find_other_remote_tool(names, pos)) found.push_back(*n);
  EXPECT_EQ(found, (std::vector<std::string>{"teamviewer.exe", "anydesk.exe", "rustdesk.exe"}));
  EXPECT_EQ(pos, names.size());
}

pid_t start(const fs::path& program) {
  std::string p = program.string(), a = "30";
  // posix_spawn takes writable char pointers, hence the local strings. The programs are copies of
  // sleep, so the argument keeps them alive for 30 s.
  char* argv[] = {p.data(), a.data(), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, p.c_str(), nullptr, nullptr, argv, environ), 0);
  return pid;
}

// Does not wait: waitpid gives 0 while the child runs. A true result also reaps the child, so
// asking a second time gives false.
bool ended(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

TEST(Procs, StopFolderProcessesEndsOnlyThatFolder) {
  TempDir d;
  fs::create_directories(d.path / "sub");
  // Copies, so that each process runs from a program file in the test folder. Only tool directly
  // in the folder may be ended; od-tunnel beside it and the program in the subfolder have to
  // survive.
  for (auto p : {d.path / "tool", d.path / "od-tunnel", d.path / "sub" / "tool"}) fs::copy_file("/bin/sleep", p);
  pid_t inside = start(d.path / "tool"), tunnel = start(d.path / "od-tunnel"), sub = start(d.path / "sub" / "tool");
  // The same program file run in its own mount namespace (as a container's installation
  // would be): not this installation's process. unshare execs the program itself.
  std::vector<pid_t> others = {tunnel, sub};
  // Creating a mount namespace needs root, so other users run the test without this part.
  if (::geteuid() == 0) {
    const std::string prog = (d.path / "tool").string();
    char u[] = "/usr/bin/unshare", m[] = "--mount", a[] = "30";
    char* argv[] = {u, m, const_cast<char*>(prog.c_str()), a, nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, u, nullptr, nullptr, argv, environ), 0);
    others.push_back(pid);
    const fs::path exe = "/proc/" + std::to_string(pid) + "/exe";
    std::error_code ec;
    // Until unshare has replaced itself with the program, its exe link names unshare. Waits up to
    // 100 times 10 ms for the change.
    for (int i = 0; i < 100 && fs::read_symlink(exe, ec) != prog; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(platform::sees_same_files(pid));
  }
  EXPECT_TRUE(platform::sees_same_files(tunnel));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto list = procs::stop_folder_processes(d.path, ::getpid(), std::chrono::seconds(5));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], std::to_string(inside) + " (" + (d.path / "tool").string() + ")");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(ended(inside));
  for (pid_t p : others) EXPECT_FALSE(ended(p)) << p;
  // The survivors would sleep on for the rest of their 30 s. They are killed and then reaped with
  // a blocking wait, so no child is left behind.
  for (pid_t p : others) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
}

TEST(Procs, PendingDeletesAreWorkedOffAtTheNextStart) {
  TempDir d;
  EnvGuard g{"ProgramData"};
  setenv("ProgramData", d.path.c_str(), 1);
  fs::path a = d.path / "ondara.old", keep = d.path / "folder";
  ASSERT_TRUE(base::write_file_atomic(a, "x"));
  fs::create_directories(keep);
  // Only records the path, with 0 for success; the file is still there until run_pending_deletes
  // works through the list.
  EXPECT_EQ(procs::delete_on_reboot(a), 0);
  EXPECT_EQ(procs::delete_on_reboot(keep), 0);
  EXPECT_TRUE(fs::exists(a));
  procs::run_pending_deletes();
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(keep));  // a folder is never emptied
  // The finished path has left the list, while the folder that could not be deleted stays on it
  // for another try.
  EXPECT_EQ(base::read_file(procs::pending_delete_file()).value_or(""), keep.string() + "\n");
}

}  // namespace
