/*
 * Exercises the channel between threads and within one: values stay in order per sender, and a
 * receiver can tell empty, timed out and closed apart. Closing works from both ends, by dropping
 * the last sender or by closing the receiver.
 */
#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/thread.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Channel, ManyProducersOneConsumerKeepPerSenderOrder) {
  auto [tx, rx] = base::channel<std::pair<int, int>>();
  std::vector<std::jthread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([tx = tx, p] {
      for (int i = 0; i < 1000; ++i) tx.send({p, i});
    });
  tx = base::Sender<std::pair<int, int>>();  // drop ours so the channel closes after the producers
  // Clearing the vector joins the threads, so all 4000 values are queued and every sender is gone
  // before the first recv. The loop below can therefore end only by draining a closed channel.
  producers.clear();
  std::vector<int> next(4, 0);
  int total = 0;
  while (auto v = rx.recv()) {
    // next[p] is the number due from producer p; a lost, repeated or reordered value breaks the
    // match.
    EXPECT_EQ(v->second, next[v->first]++);
    ++total;
  }
  EXPECT_EQ(total, 4000);
}

TEST(Channel, ReceiveModes) {
  auto [tx, rx] = base::channel<int>();
  base::RecvStatus st;
  EXPECT_FALSE(rx.try_recv(&st));
  EXPECT_EQ(st, base::RecvStatus::Empty);
  EXPECT_FALSE(rx.recv_timeout(5ms, &st));
  EXPECT_EQ(st, base::RecvStatus::Timeout);
  tx.send(3);
  EXPECT_EQ(rx.backlog(), 1u);
  EXPECT_EQ(rx.recv_timeout(5ms, &st).value_or(-1), 3);
  EXPECT_EQ(st, base::RecvStatus::Value);
  { auto drop = std::move(tx); }
  EXPECT_FALSE(rx.recv());
  EXPECT_FALSE(rx.try_recv(&st));
  EXPECT_EQ(st, base::RecvStatus::Closed);
}

TEST(Channel, BlockedReceiverWakesOnSendAndOnClose) {
  auto [tx, rx] = base::channel<int>();
  // The only sender moves into the thread, so assigning an empty one there closes the channel and
  // releases the second recv.
  std::jthread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    tx.send(1);
    std::this_thread::sleep_for(10ms);
    tx = base::Sender<int>();
  });
  EXPECT_EQ(rx.recv().value_or(0), 1);
  EXPECT_FALSE(rx.recv());
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = base::channel<int>();
  EXPECT_TRUE(tx.send(1));
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(2));
}

TEST(Thread, NamesAreCutTo15Characters) {
  std::string seen;
  // join must come before seen is read, since the thread writes it by reference.
  base::spawn_named("a-very-long-thread-name", [&] { seen = base::current_thread_name(); }).join();
  EXPECT_EQ(seen, "a-very-long-thr");
}

}  // namespace
