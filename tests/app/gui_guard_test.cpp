/*
 * Tests the single-instance guard with real processes and with direct calls into namespace main. A
 * Probe starts the GUARD_PROBE program, and a test reads its output line by line through a pipe
 * and then checks its exit code. The Guard fixture points XDG_RUNTIME_DIR at a fresh folder, which
 * probes inherit through the environment, so a test's processes meet each other there. Order
 * matters: a test waits for "ready" from the first probe before it starts the second, since
 * otherwise either could win the guard.
 */
#include "app/instance_guard.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A probe process with its standard output on a pipe.
class Probe {
 public:
  // If the pipe cannot be made, pid_ and out_ stay -1 and the destructor has nothing to end or
  // close. The two string vectors are filled completely before pointers into them are taken,
  // because growth moves the strings and would leave argv and envp dangling.
  Probe(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> all = {GUARD_PROBE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    // After a failed spawn the value of pid_ is unspecified, so it is put back to -1 to keep the
    // destructor from signalling a stranger.
    if (::posix_spawn(&pid_, GUARD_PROBE, &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The parent's write end is closed by now; were it still open, read() would not report the end
    // of output after the child ends.
    out_ = fds[0];
  }
  ~Probe() {
    // wait() stores -1 or an exit status from 0 to 255, so a value below -1 means the child has
    // not been reaped. A reaped pid may belong to another process and must not be killed.
    if (pid_ > 0 && exit_code_ < -1) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  pid_t pid() const { return pid_; }

  // The next line of output, none after `limit` or at the end.
  std::optional<std::string> line(std::chrono::milliseconds limit = 5000ms) {
    // The deadline is fixed once, so a line that arrives in several pieces does not get the full
    // limit again for each piece.
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Buffered text is served before the deadline is checked: one read may bring two lines, and
      // the second is then returned without another poll.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
      char tmp[256];
      ssize_t n = ::read(out_, tmp, sizeof tmp);
      // At end of output a last piece without a newline is not returned; it stays in buf_.
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, size_t(n));
    }
  }
  // Blocks without a time limit, unlike line(). A child ended by a signal gives -1, which no
  // normal exit status can equal.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_code_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
  int exit_code_ = -2;
};

class Guard : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/od-guard.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    ::unsetenv("VN_SUCCESSOR_OF");
  }
  // The guard a test claimed in this process is released before its folder goes away, so the next
  // test starts with it free.
  void TearDown() override {
    main::close_instance_event();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST(GuardText, SuccessorPidIsAnUnsigned32BitDecimal) {
  struct Case {
    std::string_view in;
    std::optional<uint32_t> want;
  };
  // 4294967295 is the largest 32-bit value and passes; one more is refused, not wrapped to 0. A
  // single leading plus is accepted, while blanks, a minus or trailing letters make the whole text
  // invalid.
  for (Case c : {Case{"1234", 1234u}, Case{"+77", 77u}, Case{"0", 0u}, Case{"4294967295", 4294967295u},
                 Case{"4294967296", std::nullopt}, Case{"99999999999999999999", std::nullopt}, Case{"", std::nullopt},
                 Case{"+", std::nullopt}, Case{"-5", std::nullopt}, Case{"12ab", std::nullopt},
                 Case{" 12", std::nullopt}, Case{"12 ", std::nullopt}, Case{"++1", std::nullopt}}) {
    EXPECT_EQ(main::parse_successor_pid(c.in), c.want) << c.in;
  }
}

TEST_F(Guard, SecondStartShowsTheFirstAndEnds) {
  Probe first({"hold", "5000"});
  ASSERT_EQ(first.line(), "ready");
  Probe second({"start"});
  // The start mode reports on its environment first, so the refusal is the second line. Tests that
  // don't care about the first line read and drop it.
  EXPECT_EQ(second.line(), "env gone");
  EXPECT_EQ(second.line(), std::string(main::kAlreadyRunningText));
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(first.line(), "shown");
  EXPECT_EQ(first.wait(), 0);
}

TEST_F(Guard, SecondTrayStartShowsNothing) {
  Probe first({"hold", "600"});
  ASSERT_EQ(first.line(), "ready");
  // The same collision as above, but with "tray": the second start is still refused with exit code
  // 1, yet the holder reports "quiet" instead of "shown".
  Probe second({"start", "tray"});
  second.line();
  EXPECT_EQ(second.line(), std::string(main::kAlreadyRunningText));
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(first.line(), "quiet");
}

TEST_F(Guard, SuccessorWaitsForItsPredecessorAndTakesOver) {
  Probe old({"hold-exit", "300"});
  ASSERT_EQ(old.line(), "ready");
  auto t0 = std::chrono::steady_clock::now();
  Probe next({"start"}, {"VN_SUCCESSOR_OF=" + std::to_string(old.pid())});
  EXPECT_EQ(next.line(), "env gone") << "the variable is not handed on";
  EXPECT_EQ(next.line(), "instance");
  EXPECT_EQ(next.wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The predecessor is reaped only here. If it has already ended it remains a zombie until now, so
  // the takeover above must not depend on its pid disappearing.
  old.wait();
}

TEST_F(Guard, SuccessorOfMalformedPidDoesNotWait) {
  for (std::string v : {"12ab", "-5", ""}) {
    // Declared inside the loop, so its destructor ends the holder and the next value starts
    // against a free guard.
    Probe first({"hold", "3000"});
    ASSERT_EQ(first.line(), "ready");
    auto t0 = std::chrono::steady_clock::now();
    Probe next({"start", "tray"}, {"VN_SUCCESSOR_OF=" + v});
    EXPECT_EQ(next.line(), "env gone") << v;
    EXPECT_EQ(next.wait(), 1) << v;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << v;
  }
}

TEST_F(Guard, SuccessorOfAGoneProcessStillRetriesTwentyTimes) {
  main::UiMutex held = main::create_ui_mutex();
  ASSERT_EQ(held.kind, main::UiMutex::Kind::Created);
  pid_t gone = ::fork();
  // _exit skips the exit handlers and the flushing of output buffers that the child copied from
  // the test process.
  if (gone == 0) _exit(0);
  ::waitpid(gone, nullptr, 0);
  ::setenv("VN_SUCCESSOR_OF", std::to_string(gone).c_str(), 1);
  base::ManualClock clock;
  auto t0 = clock.now();
  EXPECT_FALSE(main::claim_ui_instance(false, clock));
  // The guard is held by this very process and never comes free, so all tries are used up: 20
  // waits of 250 ms make 5 s on the manual clock, without real waiting.
  EXPECT_EQ(clock.now() - t0, 20 * 250ms);
  EXPECT_EQ(std::getenv("VN_SUCCESSOR_OF"), nullptr);
}

TEST_F(Guard, ShowFallsBackToTheBroadcastWithoutTheEvent) {
  // An instance that holds the guard but has no show event.
  main::UiMutex held = main::create_ui_mutex();
  ASSERT_EQ(held.kind, main::UiMutex::Kind::Created);
  // The listener must exist before the claim, because the broadcast is sent during that call.
  auto tray = platform::MessageListener::listen(main::kShowWindowMessage);
  ASSERT_TRUE(tray);
  EXPECT_FALSE(main::claim_ui_instance(true));
  EXPECT_TRUE(tray->wait(1000ms));
}

TEST_F(Guard, InstanceWithoutShowEventIsReachedByTheBroadcast) {
  // Something else sits where the show event would go, so the instance cannot make it.
  auto dir = platform::runtime_dir();
  ASSERT_TRUE(dir);
  fs::create_directory(*dir / "Ondara-ui-show.sock");
  Probe first({"hold", "5000"});
  ASSERT_EQ(first.line(), "ready");
  Probe second({"start"});
  second.line();
  EXPECT_EQ(second.line(), std::string(main::kAlreadyRunningText));
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(first.line(), "shown");
  EXPECT_EQ(first.wait(), 0);
}

TEST_F(Guard, ClaimHoldsUntilReleasedForTheUpdater) {
  EXPECT_FALSE(main::ui_instance_exists());
  EXPECT_FALSE(main::ui_running());
  ASSERT_TRUE(main::claim_ui_instance(true));
  EXPECT_TRUE(main::ui_instance_exists());
  EXPECT_TRUE(main::ui_running());
  // A show request reaches this instance's show thread.
  main::take_show_request();
  main::signal_running_ui();
  bool shown = false;
  // The request arrives on another thread, so it is polled: at most 200 rounds of 5 ms, about one
  // second.
  for (int i = 0; i < 200 && !shown; ++i) {
    shown = main::take_show_request();
    if (!shown) ::usleep(5000);
  }
  EXPECT_TRUE(shown);
  main::close_instance_event();
  EXPECT_FALSE(main::ui_instance_exists());
  Probe next({"start"});
  next.line();
  EXPECT_EQ(next.line(), "instance");
}

TEST_F(Guard, OneAgentAndOneWindowGuardPerUser) {
  ::setenv("USERNAME", "anna", 1);
  EXPECT_EQ(main::user_instance_name("agent"), "Vantora-agent-anna");
  EXPECT_TRUE(main::claim_user_instance("agent"));
  EXPECT_FALSE(main::claim_user_instance("agent")) << "a second agent ends at once";
  // The agent's guard alone does not count as a running window; the "gui" guard claimed next does.
  EXPECT_FALSE(main::ui_running());
  EXPECT_TRUE(main::claim_user_instance("gui"));
  EXPECT_TRUE(main::ui_running()) << "the user's window guard counts as a running window";
  ::unsetenv("USERNAME");
  // With USERNAME unset the last part of the name becomes the fixed word "user".
  EXPECT_EQ(main::user_instance_name("gui"), "Vantora-gui-user");
}

}  // namespace
