/*
 * Checks the named mutexes, events and broadcast listeners that processes share through files in a
 * private runtime folder, and the wait for another process to end. The fixture gives each test a
 * fresh folder, and forked children play the other process. Several children kill themselves with
 * SIGKILL, so that no destructor runs and the tests can see what a crash leaves behind.
 */
#include "platform/named_sync.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Since runtime_dir() follows XDG_RUNTIME_DIR, objects with the same name in different tests
// cannot meet.
class NamedSync : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/od-named-sync.XXXXXX";
    // mkdtemp replaces the X's in tmpl itself, so the path can only be copied after the call.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Runs `f` in a child process and gives its exit code.
  template <class F> int in_child(F f) {
    pid_t pid = ::fork();
    // _exit ends the child right here. A normal return would carry on running the test program a
    // second time inside the copy.
    if (pid == 0) _exit(f());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and gives -1, which the crash tests below expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  fs::path root_;
};

TEST_F(NamedSync, RuntimeFolderIsPrivateAndRefusedWhenOpenToOthers) {
  auto dir = runtime_dir();
  ASSERT_TRUE(dir) << dir.error().text();
  struct stat st;
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::chmod(dir->c_str(), 0755);
  // An existing folder with the wrong mode is refused, not repaired, and the mutex and the event
  // then fail with it.
  EXPECT_FALSE(runtime_dir());
  NamedMutex m;
  EXPECT_EQ(NamedMutex::create("x", m), NamedMutex::Outcome::Failed);
  EXPECT_FALSE(NamedEvent::signal("x"));

  ::chmod(dir->c_str(), 0700);
  // The folder behind the link has mode 0700 again, so the link itself is the only reason left to
  // refuse it.
  fs::rename(*dir, root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", *dir);
  EXPECT_FALSE(runtime_dir()) << "a symlink in place of the folder is refused";
}

TEST_F(NamedSync, ObjectNamesBecomeSafeFileNames) {
  struct Case {
    std::string_view in, want;
  };
  // Bytes outside the plain set become %XX, so ü gives its two UTF-8 bytes, %C3%BC. Dots stay as
  // they are, except where the whole name would be "..": escaping the first dot is enough there.
  // An empty name becomes "%2E", so there is still a file name to use.
  for (Case c : {Case{"Ondara-ui", "Ondara-ui"}, Case{"Vantora-gui-anna.b_c", "Vantora-gui-anna.b_c"},
                 Case{"../etc/passwd", "..%2Fetc%2Fpasswd"}, Case{"a b\\c", "a%20b%5Cc"}, Case{"..", "%2E.."},
                 Case{"", "%2E"}, Case{"Jürgen", "J%C3%BCrgen"}}) {
    EXPECT_EQ(object_file_name(c.in), c.want) << c.in;
  }
}

TEST_F(NamedSync, MutexIsHeldUntilClosedAcrossProcesses) {
  NamedMutex a;
  EXPECT_EQ(NamedMutex::probe("guard"), NamedMutex::Probe::Absent);
  ASSERT_EQ(NamedMutex::create("guard", a), NamedMutex::Outcome::Created);
  EXPECT_EQ(NamedMutex::probe("guard"), NamedMutex::Probe::Exists);
  // Another handle in this process and one in another process both find it taken.
  NamedMutex b;
  EXPECT_EQ(NamedMutex::create("guard", b), NamedMutex::Outcome::Taken);
  // A failed create leaves the handle closed, so b holds nothing that would keep the name taken
  // after a.close().
  EXPECT_FALSE(b.is_open());
  EXPECT_EQ(in_child([] {
              NamedMutex c;
              return int(NamedMutex::create("guard", c));
            }),
            int(NamedMutex::Outcome::Taken));
  // Probing does not take the lock: a creator right after still sees it as it is.
  EXPECT_EQ(NamedMutex::probe("guard"), NamedMutex::Probe::Exists);
  a.close();
  EXPECT_EQ(NamedMutex::probe("guard"), NamedMutex::Probe::Absent);
  EXPECT_EQ(in_child([] {
              NamedMutex c;
              return int(NamedMutex::create("guard", c));
            }),
            int(NamedMutex::Outcome::Created));
}

TEST_F(NamedSync, MutexOfAProcessThatDiedIsFree) {
  int rc = in_child([] {
    NamedMutex m;
    NamedMutex::create("crash", m);
    ::kill(::getpid(), SIGKILL);
    return 0;
  });
  // Confirms that the child died by the signal and did not reach its return.
  EXPECT_EQ(rc, -1);
  NamedMutex m;
  EXPECT_EQ(NamedMutex::create("crash", m), NamedMutex::Outcome::Created);
}

TEST_F(NamedSync, EventSignalsCoalesceAndReset) {
  auto ev = NamedEvent::create("show");
  ASSERT_TRUE(ev) << ev.error().text();
  EXPECT_EQ(ev->wait(20ms), NamedEvent::Wait::Timeout);
  EXPECT_TRUE(NamedEvent::signal("show"));
  // The child returns 0 when its signal was delivered, so this also covers signalling from another
  // process.
  EXPECT_EQ(in_child([] { return NamedEvent::signal("show") ? 0 : 1; }), 0);
  EXPECT_TRUE(NamedEvent::signal("show"));
  EXPECT_EQ(ev->wait(1000ms), NamedEvent::Wait::Signalled);
  EXPECT_EQ(ev->wait(20ms), NamedEvent::Wait::Timeout) << "three signals before a wait count once";
  // A signal from another thread wakes a waiter without limit.
  std::thread t([] {
    // Gives the main thread time to enter its wait, so the signal normally meets a waiter that is
    // already blocked.
    std::this_thread::sleep_for(20ms);
    NamedEvent::signal("show");
  });
  EXPECT_EQ(ev->wait(), NamedEvent::Wait::Signalled);
  t.join();
}

TEST_F(NamedSync, EventHasOneLiveOwnerAndSurvivesAStaleSocket) {
  EXPECT_FALSE(NamedEvent::signal("ev")) << "nobody owns it yet";
  auto a = NamedEvent::create("ev");
  ASSERT_TRUE(a);
  EXPECT_FALSE(NamedEvent::create("ev")) << "a live owner keeps it";
  a->close();
  EXPECT_FALSE(NamedEvent::signal("ev"));

  // An owner that dies leaves its socket file behind.
  EXPECT_EQ(in_child([] {
              auto e = NamedEvent::create("ev");
              if (!e) return 1;
              ::kill(::getpid(), SIGKILL);
              return 0;
            }),
            -1);
  // The file left behind does not count as an owner: signalling fails, yet the next create
  // succeeds over it.
  EXPECT_FALSE(NamedEvent::signal("ev"));
  auto b = NamedEvent::create("ev");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_TRUE(NamedEvent::signal("ev"));
  EXPECT_EQ(b->wait(1000ms), NamedEvent::Wait::Signalled);
}

TEST_F(NamedSync, InterruptEndsAWait) {
  auto ev = NamedEvent::create("stop");
  ASSERT_TRUE(ev);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ev->interrupt();
  });
  // An interrupt ends even a wait without limit, and it reports Failed so that it cannot be taken
  // for a signal.
  EXPECT_EQ(ev->wait(), NamedEvent::Wait::Failed);
  t.join();
  // The interrupt stays in force: a later wait fails as well and does not run into its timeout.
  EXPECT_EQ(ev->wait(10ms), NamedEvent::Wait::Failed);
}

TEST_F(NamedSync, BroadcastReachesEveryLiveListener) {
  auto a = MessageListener::listen("ShowIt");
  auto b = MessageListener::listen("ShowIt");
  auto other = MessageListener::listen("Other");
  ASSERT_TRUE(a && b && other);
  EXPECT_EQ(in_child([] {
              auto dead = MessageListener::listen("ShowIt");
              if (!dead) return 1;
              ::kill(::getpid(), SIGKILL);
              return 0;
            }),
            -1);
  // The result counts the listeners reached: a and b share the name, the dead one is not counted,
  // and "Other" is a different name.
  EXPECT_EQ(broadcast_message("ShowIt"), 2);
  EXPECT_TRUE(a->wait(1000ms));
  EXPECT_TRUE(b->wait(1000ms));
  EXPECT_FALSE(other->wait(20ms));
  // The dead listener's file was cleared away.
  int socks = 0;
  for (auto& e : fs::directory_iterator(*runtime_dir())) socks += e.path().string().find("ShowIt") != std::string::npos;
  EXPECT_EQ(socks, 2);
}

TEST_F(NamedSync, WaitsForARealProcessToEnd) {
  pid_t child = ::fork();
  if (child == 0) {
    std::this_thread::sleep_for(100ms);
    _exit(0);
  }
  auto t0 = std::chrono::steady_clock::now();
  // The child has ended but is not yet collected by waitpid at this point, so the wait must react
  // to the end itself.
  EXPECT_TRUE(wait_for_process_exit(uint32_t(child), 10'000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "returns when the process ends, not at the limit";
  ::waitpid(child, nullptr, 0);
  // Now it is gone: nothing to open, no wait.
  EXPECT_FALSE(wait_for_process_exit(uint32_t(child), 10'000ms));
  // Neither value names a single process: as a signed pid they are 0 and -1, which calls such as
  // kill() treat as groups of processes.
  EXPECT_FALSE(wait_for_process_exit(0, 10ms));
  EXPECT_FALSE(wait_for_process_exit(0xFFFFFFFFu, 10ms));

  // A process that outlives the limit: the wait ends at the limit.
  pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::pause();
    _exit(0);
  }
  t0 = std::chrono::steady_clock::now();
  // Still true although the process is alive: the result says that there was a process to wait
  // for, not that it ended.
  EXPECT_TRUE(wait_for_process_exit(uint32_t(sleeper), 50ms));
  auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound is a little under the 50 ms limit to allow for timer rounding.
  EXPECT_GE(took, 45ms);
  EXPECT_LT(took, 5s);
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

}  // namespace
