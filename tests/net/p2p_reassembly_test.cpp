/*
 * Exercises p2p::Reassembly, which joins picture chunks that arrive out of order, twice or not at
 * all. The tests pass time points in by hand, so a deadline can be checked one millisecond before
 * it and exactly on it without sleeping. insert_chunk feeds the window, take_ready then hands on
 * complete pictures in id order and drops those that waited too long, and nack_lists names what to
 * ask for again. Both take a round-trip time, from which give_up_wait and nack_delay set the
 * deadlines. The public counters show what was lost, recovered or refused.
 */
#include "net/p2p_reassembly.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using p2p::Bytes;
using p2p::Reassembly;
using tp = base::Clock::time_point;

const tp t0(100s);

// A fill of 0 means "use the index", so chunk 4 holds 4, 4, 4 and the joined bytes show where each
// chunk went.
void put(Reassembly& r, uint32_t id, uint16_t index, uint16_t count, tp now, uint8_t fill = 0) {
  Bytes b(3, fill ? fill : uint8_t(index));
  r.insert_chunk(id, index, count, b, now);
}

TEST(Reassembly, Delays) {
  // The rows fit 2 * rtt + 20 with a floor of 40, and 4 * rtt + 150 kept within 200 to 500: 13
  // gives 46 and 202, 88 gives 196 and 502, cut to 500. A nack_ms of 0 skips that check for the
  // huge rtt, whose wait must still end at 500.
  struct Case {
    uint32_t rtt;
    int nack_ms, wait_ms;
  } cases[] = {{0, 40, 200}, {10, 40, 200}, {12, 44, 200}, {13, 46, 202}, {88, 196, 500}, {100, 220, 500},
               {4'000'000'000u, 0, 500}};
  for (auto& c : cases) {
    if (c.nack_ms) {
      EXPECT_EQ(Reassembly::nack_delay(c.rtt).count(), c.nack_ms) << c.rtt;
    }
    EXPECT_EQ(Reassembly::give_up_wait(c.rtt).count(), c.wait_ms) << c.rtt;
  }
}

TEST(Reassembly, JoinsInIdOrderAndHoldsBackBehindAGap) {
  Reassembly r;
  put(r, 10, 1, 2, t0, 0xB);
  put(r, 10, 0, 2, t0, 0xA);
  put(r, 12, 0, 1, t0, 0xC);  // 11 is missing
  auto ready = r.take_ready(t0, 0);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0], (Bytes{0xA, 0xA, 0xA, 0xB, 0xB, 0xB}));
  EXPECT_TRUE(r.take_ready(t0 + 199ms, 0).empty()) << "11 waits for its chunks";
  // The caller supplies the time, so this put may lie before the 199 ms take above.
  put(r, 11, 0, 1, t0 + 100ms, 0xD);
  ready = r.take_ready(t0 + 100ms, 0);
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[0][0], 0xD);
  EXPECT_EQ(ready[1][0], 0xC);
  EXPECT_EQ(r.pictures_lost, 0u);
}

TEST(Reassembly, GivesUpAfterTheWaitAndFlagsLoss) {
  Reassembly r;
  put(r, 1, 0, 2, t0);
  put(r, 2, 0, 1, t0);
  EXPECT_TRUE(r.take_ready(t0 + 199ms, 10).empty());
  auto ready = r.take_ready(t0 + 200ms, 10);
  ASSERT_EQ(ready.size(), 1u) << "1 given up, 2 handed on";
  EXPECT_EQ(r.pictures_lost, 1u);
  EXPECT_TRUE(r.take_loss_flag());
  EXPECT_FALSE(r.take_loss_flag());
  // A picture that keeps trickling is still given up 2 s after its first chunk.
  put(r, 3, 0, 100, t0 + 1s);
  // The last of these puts is at t0 + 2.9 s, so at t0 + 3 s the newest chunk is only 100 ms old
  // while the first is 2 s old.
  for (int i = 1; i < 20; ++i) put(r, 3, uint16_t(i), 100, t0 + 1s + i * 100ms);
  EXPECT_TRUE(r.take_ready(t0 + 2900ms, 0).empty());
  r.take_ready(t0 + 3s, 0);
  EXPECT_EQ(r.pictures_lost, 2u);
}

TEST(Reassembly, WindowOf256Ids) {
  Reassembly r;
  put(r, 1000, 0, 2, t0);  // base 1000, incomplete
  put(r, 1255, 0, 2, t0);  // base + 255: kept
  EXPECT_EQ(r.entries(), 256u) << "every id in between appears without a count";
  EXPECT_EQ(r.pictures_lost, 0u);
  put(r, 1256, 0, 1, t0);  // base + 256: map emptied, incomplete ones lost
  EXPECT_EQ(r.pictures_lost, 256u);
  EXPECT_TRUE(r.take_loss_flag());
  EXPECT_EQ(r.base(), 1256u);
  put(r, 1200, 0, 1, t0);  // before the base
  EXPECT_EQ(r.entries(), 1u);
  EXPECT_EQ(r.take_ready(t0, 0).size(), 1u);
}

TEST(Reassembly, WrapsAroundTheIdSpace) {
  Reassembly r;
  // Id 0 counts as the successor of 0xFFFFFFFF, so both leave together and the base moves two on,
  // to 1.
  put(r, 0xFFFFFFFF, 0, 1, t0);
  put(r, 0, 0, 1, t0);
  auto ready = r.take_ready(t0, 0);
  EXPECT_EQ(ready.size(), 2u);
  EXPECT_EQ(r.base(), 1u);
}

TEST(Reassembly, IgnoresConflictingAndDuplicateChunks) {
  Reassembly r;
  put(r, 5, 0, 3, t0, 1);
  put(r, 5, 1, 4, t0, 2);  // other count: ignored
  put(r, 5, 0, 3, t0, 9);  // duplicate: ignored
  put(r, 5, 3, 3, t0, 9);  // index not below count
  put(r, 5, 1, 3, t0, 2);
  put(r, 5, 2, 3, t0, 3);
  // No 9 may appear in the result: neither the duplicate nor the out-of-range chunk replaced or
  // added bytes.
  auto ready = r.take_ready(t0, 0);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0], (Bytes{1, 1, 1, 2, 2, 2, 3, 3, 3}));
}

TEST(Reassembly, NackListsAndRecovery) {
  Reassembly r;
  // Picture 1: chunks 0 and 3 of 5 arrived; picture 2: nothing yet (appears via 3).
  put(r, 1, 0, 5, t0);
  put(r, 1, 3, 5, t0);
  put(r, 3, 0, 1, t0);
  EXPECT_TRUE(r.nack_lists(t0 + 39ms, 10).empty()) << "first chunk not 40 ms old yet";

  auto lists = r.nack_lists(t0 + 40ms, 10);  // every entry is overdue now
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].picture_id, 1u);
  EXPECT_EQ(lists[0].indices, (std::vector<uint16_t>{1, 2, 4}));
  EXPECT_EQ(lists[1].picture_id, 2u);
  EXPECT_TRUE(lists[1].indices.empty()) << "count unknown: ask for the whole picture";
  // Three missing chunks of picture 1 plus one for picture 2, whose count is unknown.
  EXPECT_EQ(r.chunks_lost, 4u);
  EXPECT_EQ(r.nacks_sent, 2u);

  // The last NACK went out at 40 ms, so at 79 ms only 39 of the 40 ms have passed.
  EXPECT_TRUE(r.nack_lists(t0 + 79ms, 10).empty()) << "one NACK per picture per delay";
  put(r, 1, 1, 5, t0 + 50ms);
  EXPECT_EQ(r.chunks_recovered, 1u);
  lists = r.nack_lists(t0 + 120ms, 10);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].indices, (std::vector<uint16_t>{2, 4}));
  EXPECT_EQ(r.chunks_lost, 4u) << "counted only at the first NACK";
}

TEST(Reassembly, NotOverdueAsksOnlyBelowTheHighestIndex) {
  Reassembly r;
  put(r, 1, 0, 10, t0);
  put(r, 1, 4, 10, t0 + 30ms);  // last chunk fresh, first one old
  // With rtt 0 the delay is 40 ms. The first chunk is 45 ms old but the newest only 15 ms, so 5 to
  // 9 may still be on their way; 1 to 3 were overtaken by 4.
  auto lists = r.nack_lists(t0 + 45ms, 0);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].indices, (std::vector<uint16_t>{1, 2, 3}));
}

}  // namespace

namespace {

TEST(Reassembly, HeldBytesAreCappedAndFreedAgain) {
  Reassembly r;
  Bytes chunk(1200, 7);
  // Incomplete pictures of 4096 chunks each: without a cap the window could hold ~1.2 GB.
  uint64_t offered = 0;
  // Each picture gets 4095 of its 4096 chunks, so none completes and nothing can leave early. That
  // offers 4095 * 1200 = 4,914,000 bytes per picture, about 197 MB over 40 pictures.
  for (uint32_t id = 0; id < 40; ++id)
    for (uint16_t i = 0; i + 1 < 4096; ++i, offered += chunk.size()) r.insert_chunk(id, i, 4096, chunk, t0);
  EXPECT_LE(r.held_bytes(), Reassembly::kMaxHeldBytes);
  EXPECT_GT(r.chunks_over_limit, 0u);
  EXPECT_LT(r.held_bytes(), offered);
  // Giving the pictures up frees their bytes; new pictures are taken again.
  r.take_ready(t0 + std::chrono::seconds(3), 0);
  EXPECT_EQ(r.held_bytes(), 0u);
  uint64_t over = r.chunks_over_limit;
  r.insert_chunk(100, 0, 1, chunk, t0 + std::chrono::seconds(3));
  EXPECT_EQ(r.chunks_over_limit, over);
  EXPECT_EQ(r.held_bytes(), chunk.size());
}

}  // namespace
