/*
 * Runs bgeffect::worker_thread on a thread of its own and checks, after the join, what the body
 * saw and which references are left.
 */
#include "media/audio/bg_worker.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <thread>

#include "platform/thread_sched.hpp"

namespace {

struct FakeState {
  int runs = 0;
};
struct FakeFactory {
  int calls = 0;
};

}  // namespace

TEST(BgWorker, RunsTheWorkerAtNormalPriorityAndLetsGoOfItsReferences) {
  auto state = std::make_shared<FakeState>();
  auto factory = std::make_shared<FakeFactory>();
  // Outside the range of nice values, so a body that never ran cannot pass as priority 0.
  int nice_seen = 99;
  std::thread([&, s = state, f = factory]() mutable {
    threadprio::raise_current_thread(threadprio::ThreadClass::Audio);  // raised before
    bgeffect::worker_thread(std::move(s), std::move(f), [&](std::shared_ptr<FakeState> st, std::shared_ptr<FakeFactory> fa) {
      errno = 0;
      nice_seen = getpriority(PRIO_PROCESS, id_t(platform::current_tid()));
      ++st->runs;
      ++fa->calls;
    });
  }).join();
  EXPECT_EQ(nice_seen, 0);
  EXPECT_EQ(state->runs, 1);
  EXPECT_EQ(factory->calls, 1);
  // Back to 1: the copies moved through the thread are gone.
  EXPECT_EQ(state.use_count(), 1);
  EXPECT_EQ(factory.use_count(), 1);
}
