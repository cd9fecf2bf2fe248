/*
 * Exercises the update step twice over: update::apply_update against a recording environment, and
 * update::start_as_invoking_user against a real shell script. The first two tests give
 * apply_update a Recorder's callbacks, so pauses, replacements, restarts and program starts are
 * only counted, and the waits cost no real time. The last test launches a process and reads back
 * what it wrote, and it changes PKEXEC_UID for the whole test process, so it puts the old value
 * back at the end.
 */
#include "update/apply_update.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <cstdlib>

#include "base/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Recorder {
  int replace_failures = 0;  // attempts that fail before one succeeds
  int replaces = 0;
  int restarts = 0;
  std::vector<std::string> started, reports;
  std::chrono::milliseconds slept{0};
  fs::path own;

  // The callbacks capture this, so the Recorder has to outlive the returned environment and must
  // not be moved while it is in use.
  update::ApplyEnv env() {
    update::ApplyEnv e;
    e.sleep = [this](std::chrono::milliseconds d) { slept += d; };
    e.replace = [this](const fs::path&, const fs::path&) -> Status {
      // Counts the attempt even when it fails. With replace_failures = 9, calls one to nine fail
      // and the tenth succeeds, leaving replaces at 10.
      if (replaces++ < replace_failures) return base::fail("Permission denied (os error 13)");
      return base::ok();
    };
    e.own_program = [this]() -> Result<fs::path> { return own; };
    e.restart_service = [this] { ++restarts; };
    e.start_for_user = [this](const fs::path& p) -> Status {
      started.push_back(p.string());
      return base::ok();
    };
    e.report = [this](const std::string& l) { reports.push_back(l); };
    return e;
  }
};

TEST(ApplyUpdate, ReplacesThenRestartsAndOpensTheProgramForTheUser) {
  // The expected sleep is 600 ms once plus 400 ms between attempts: ten attempts have nine gaps,
  // so 600 + 9 * 400 = 4200 ms, whether the tenth succeeds or fails.
  struct Case {
    int failures;
    int code, replaces, restarts;
    std::chrono::milliseconds slept;
    std::string report;
  } cases[] = {
      {0, 0, 1, 1, 600ms, ""},
      {9, 0, 10, 1, 600ms + 9 * 400ms, ""},
      // Every attempt failed: the old program still opens for the user, the reason is reported.
      {10, 1, 10, 0, 600ms + 9 * 400ms, "Update fehlgeschlagen: Permission denied (os error 13)"},
  };
  const fs::path pkg = fs::temp_directory_path() / ("apply-pkg-" + std::to_string(::getpid()));
  std::ofstream(pkg) << "p";
  for (const auto& c : cases) {
    Recorder r;
    r.own = pkg;
    r.replace_failures = c.failures;
    int code = update::apply_update({r.own.string(), "/opt/Ondara/ondara", "4242"}, r.env());
    EXPECT_EQ(code, c.code) << c.failures;
    EXPECT_EQ(r.replaces, c.replaces) << c.failures;
    EXPECT_EQ(r.restarts, c.restarts) << c.failures;
    EXPECT_EQ(r.slept, c.slept) << c.failures;
    EXPECT_EQ(r.started, std::vector<std::string>{"/opt/Ondara/ondara"}) << c.failures;
    if (c.report.empty()) {
      EXPECT_TRUE(r.reports.empty()) << c.failures;
    } else {
      ASSERT_EQ(r.reports.size(), 1u);
      EXPECT_EQ(r.reports[0], c.report);
    }
  }
  fs::remove(pkg);
}

TEST(ApplyUpdate, RefusesBadArgumentsAndAFileOtherThanItself) {
  const fs::path dir = fs::temp_directory_path() / ("apply-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path self = dir / "self", other = dir / "other";
  std::ofstream(self) << "a";
  std::ofstream(other) << "b";
  // Each row breaks one rule: a missing third argument, one that is not a number or is zero, an
  // empty path, or a first path that is another file or does not exist.
  struct Case {
    std::vector<std::string> args;
  } cases[] = {{{self.string(), "/t"}},         {{self.string(), "/t", "x1"}}, {{self.string(), "/t", "0"}},
               {{"", "/t", "7"}},               {{self.string(), "", "7"}},    {{other.string(), "/t", "7"}},
               {{(dir / "gone").string(), "/t", "7"}}};
  for (const auto& c : cases) {
    Recorder r;
    r.own = self;
    EXPECT_EQ(update::apply_update(c.args, r.env()), 1);
    EXPECT_EQ(r.replaces, 0);
    EXPECT_TRUE(r.started.empty());
    EXPECT_EQ(r.reports.size(), 1u);
  }
  Recorder ok;
  ok.own = self;
  // The same file spelled with an extra "." is accepted, so the check against own_program must not
  // compare the raw path text.
  EXPECT_EQ(update::apply_update({(dir / "." / "self").string(), "/t", "7"}, ok.env()), 0);
  fs::remove_all(dir);
}

TEST(ApplyUpdate, StartsTheProgramDetachedAsTheInvokingUserOrNamesWhyNot) {
  const fs::path dir = fs::temp_directory_path() / ("apply-run-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all);  // the dropped user writes its answer here
  const fs::path prog = dir / "prog", mark = dir / "ran";
  // The script writes its argument count and user id, so "0 65534" means no arguments, run as user
  // 65534.
  std::ofstream(prog) << "#!/bin/sh\necho \"$# $(id -u)\" > '" << mark.string() << "'\n";
  fs::permissions(prog, fs::perms::all);
  auto run = [&]() -> std::string {
    // Without this, the answer of an earlier run would be read as this one's.
    fs::remove(mark);
    auto st = update::start_as_invoking_user(prog);
    EXPECT_TRUE(st) << st.error().text();
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      std::ifstream in(mark);
      std::string line;
      // The shell creates the file before echo fills it, so an empty line means try again.
      if (std::getline(in, line) && !line.empty()) return line;
      std::this_thread::sleep_for(20ms);
    }
    return "none";
  };
  const char* saved = std::getenv("PKEXEC_UID");
  // Copied because the later setenv and unsetenv calls can invalidate the pointer from getenv.
  std::string saved_value = saved ? saved : "";
  if (::geteuid() == 0) {
    // As root, only on behalf of the user pkexec names, with that user's id.
    ::unsetenv("PKEXEC_UID");
    EXPECT_FALSE(update::start_as_invoking_user(prog));
    ::setenv("PKEXEC_UID", "65534", 1);
    EXPECT_EQ(run(), "0 65534");
    ::setenv("PKEXEC_UID", "0", 1);
  }
  EXPECT_EQ(run(), "0 " + std::to_string(::geteuid()));  // no arguments

  auto missing = update::start_as_invoking_user(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("(os error 2)"), std::string::npos) << missing.error().text();
  if (saved) {
    ::setenv("PKEXEC_UID", saved_value.c_str(), 1);
  } else {
    ::unsetenv("PKEXEC_UID");
  }
  fs::remove_all(dir);
}

}  // namespace
