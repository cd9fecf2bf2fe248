/*
 * Puts threads into priority classes, raises the whole process by a counted hold, and reads the
 * results back from the kernel as nice levels and realtime state. A class applies to the thread
 * that asks for it, so the tests do this in short-lived threads and check the main thread
 * separately. The hold count and the raised class are process-wide: tests that hold in this
 * process must release as often, or the next one starts from a wrong count. OD_NO_MMCSS keeps
 * Video on nice levels instead of realtime, and OD_NO_PRIO_CLASS lets holds count without raising
 * anything. The expected negative levels need the right to lower nice values.
 */
#include "media/audio/threadprio.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread_sched.hpp"
#include "tests/support/env.hpp"

using threadprio::ThreadClass;

namespace {

// Linux keeps a nice level per thread, so PRIO_PROCESS with a thread id reads that one thread. The
// call returns -1 both for an error and for a real level of -1; only errno tells them apart, hence
// the reset first.
int nice_of(platform::Tid tid) {
  errno = 0;
  return getpriority(PRIO_PROCESS, id_t(tid));
}

// Runs f in a forked child under uid 65534 and returns what it wrote to stderr.
template <class F>
std::string in_unprivileged_child(F f) {
  // Dropping to another uid cannot be undone here, so f runs in a fork and the test process keeps
  // its rights. The pipe carries the child's stderr back.
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 2);
    close(fds[0]);
    // The group goes first: once the uid is given up, the process may no longer change its gid.
    // Status 3 makes the parent's exit check fail.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    f();
    // _exit skips the exit handlers and stdio buffers inherited from the test process, which would
    // otherwise run or be written twice.
    _exit(0);
  }
  // The parent must drop its own write end, or read never returns 0 after the child ends. The pipe
  // is drained before waitpid, so a child with much output cannot block on a full pipe.
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;
  return out;
}

}  // namespace

TEST(ThreadPrio, ClassesSetTheCallingThreadOnly) {
  testsupport::EnvGuard env({"OD_NO_MMCSS", "OD_NO_PRIO_CLASS"});
  setenv("OD_NO_MMCSS", "", 1);  // empty counts as set
  auto main_tid = platform::current_tid();
  int before = nice_of(main_tid);
  std::thread([] {
    auto tid = platform::current_tid();
    threadprio::raise_current_thread(ThreadClass::Audio);
    EXPECT_EQ(nice_of(tid), -10);
    threadprio::raise_current_thread(ThreadClass::Background);
    EXPECT_EQ(nice_of(tid), 0);
    // With OD_NO_MMCSS set, Video gets a plain nice level of -5 and no realtime policy. Without it
    // the next test sees realtime.
    threadprio::raise_current_thread(ThreadClass::Video);
    EXPECT_EQ(nice_of(tid), -5);
    EXPECT_FALSE(platform::current_is_realtime());
  }).join();
  EXPECT_EQ(nice_of(main_tid), before);
}

TEST(ThreadPrio, VideoGetsRealtimeWhenPermittedAndBackgroundLeavesIt) {
  testsupport::EnvGuard env({"OD_NO_MMCSS"});
  std::thread([] {
    threadprio::raise_current_thread(ThreadClass::Video);
    EXPECT_TRUE(platform::current_is_realtime());  // the suite runs as root
    threadprio::raise_current_thread(ThreadClass::Background);
    EXPECT_FALSE(platform::current_is_realtime());
    EXPECT_EQ(nice_of(platform::current_tid()), 0);
  }).join();
}

TEST(ThreadPrio, RefusedPathsWriteTheirLines) {
  testsupport::EnvGuard env({"OD_NO_MMCSS", "OD_NO_PRIO_CLASS"});
  // Lowering a nice value without the privilege fails with EACCES, which is 13 on Linux: the 0D at
  // the end of the expected code. The hold is taken in the child, so the count of the test process
  // does not move.
  auto err = in_unprivileged_child([] {
    threadprio::raise_current_thread(ThreadClass::Audio);
    threadprio::raise_current_thread(ThreadClass::Audio);
    threadprio::hold_process_priority(true);
  });
  EXPECT_NE(err.find("thread priority Audio not set: Permission denied (0x8007000D)\n"), std::string::npos) << err;
  // Written on every failure.
  EXPECT_NE(err.find("not set", err.find("not set") + 1), std::string::npos) << err;
  EXPECT_NE(err.find("process priority class not set: Permission denied (0x8007000D)\n"), std::string::npos) << err;
}

TEST(ThreadPrio, HoldCountCrossingsAndReleaseWithoutHold) {
  testsupport::EnvGuard env({"OD_NO_PRIO_CLASS"});
  ASSERT_EQ(threadprio::holder_count(), 0);
  threadprio::hold_process_priority(false);  // ignored at 0
  EXPECT_EQ(threadprio::holder_count(), 0);
  auto tid = platform::current_tid();
  int base = nice_of(tid);
  threadprio::hold_process_priority(true);
  threadprio::hold_process_priority(true);
  // Two holds and one release leave one holder, so the class must still be raised. Only the
  // release that brings the count to 0 restores the old level.
  threadprio::hold_process_priority(false);
  EXPECT_TRUE(threadprio::process_class_raised());
  EXPECT_LT(nice_of(tid), base);
  threadprio::hold_process_priority(false);
  EXPECT_FALSE(threadprio::process_class_raised());
  EXPECT_EQ(nice_of(tid), base);

  // The variable is set while nothing is held. Holds still count from 0 to 1 and back, but the
  // class stays as it was.
  setenv("OD_NO_PRIO_CLASS", "1", 1);
  threadprio::hold_process_priority(true);
  EXPECT_EQ(threadprio::holder_count(), 1);
  EXPECT_FALSE(threadprio::process_class_raised());
  threadprio::hold_process_priority(false);
  EXPECT_EQ(threadprio::holder_count(), 0);
}

// The raised class moves every thread by its offset and back, also a thread whose level
// a library set (the sound server's callback thread): none falls to the normal level.
TEST(ThreadPrio, EveryThreadKeepsItsOwnLevelUnderTheRaisedClass) {
  testsupport::EnvGuard env({"OD_NO_PRIO_CLASS", "OD_NO_MMCSS"});
  setenv("OD_NO_MMCSS", "", 1);
  std::mutex mu;
  std::condition_variable cv;
  int step = 0, ready = 0;
  platform::Tid audio = 0, library = 0, video = 0;
  // Starts a thread that stores its id, sets its level and then waits, because its nice value can
  // be read only while it lives. The id is written before the thread takes mu and counts itself
  // ready, so the main thread sees it once ready is 3. The closure set is copied, since run
  // returns before the thread has used it.
  auto run = [&](platform::Tid& tid, auto set) {
    return std::thread([&, set] {
      tid = platform::current_tid();
      set();
      std::unique_lock l(mu);
      ++ready;
      cv.notify_all();
      cv.wait(l, [&] { return step == 1; });
    });
  };
  std::thread a = run(audio, [] { threadprio::raise_current_thread(ThreadClass::Audio); });
  std::thread b = run(library, [] { platform::set_thread_nice(platform::current_tid(), -10); });
  std::thread c = run(video, [] { threadprio::raise_current_thread(ThreadClass::Video); });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return ready == 3; });
  }
  const platform::Tid plain = platform::current_tid();
  const int base = nice_of(plain);
  // The raised class lowers each level by 2: -10 becomes -12, -5 becomes -7, and the plain thread
  // goes from base to base - 2. The release adds the 2 back.
  threadprio::hold_process_priority(true);
  EXPECT_EQ(nice_of(audio), -12);
  EXPECT_EQ(nice_of(library), -12);
  EXPECT_EQ(nice_of(video), -7);
  EXPECT_EQ(nice_of(plain), base - 2);
  threadprio::hold_process_priority(false);
  EXPECT_EQ(nice_of(audio), -10);
  EXPECT_EQ(nice_of(library), -10);
  EXPECT_EQ(nice_of(video), -5);
  EXPECT_EQ(nice_of(plain), base);
  {
    std::lock_guard l(mu);
    step = 1;
  }
  cv.notify_all();
  a.join();
  b.join();
  c.join();
}

TEST(ThreadPrio, ConcurrentHoldsEndWithClassMatchingCount) {
  testsupport::EnvGuard env({"OD_NO_PRIO_CLASS"});
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
      ts.emplace_back([] {
        // Each round makes 4 x 50 = 200 hold and release pairs, so the count keeps crossing
        // between 0 and 1. If count and class were not changed together, a late raise could leave
        // the class up at count 0.
        for (int k = 0; k < 50; ++k) {
          threadprio::hold_process_priority(true);
          threadprio::hold_process_priority(false);
        }
      });
    for (auto& t : ts) t.join();
    ASSERT_EQ(threadprio::holder_count(), 0);
    ASSERT_FALSE(threadprio::process_class_raised());
  }
}
