/*
 * Checks the parts of the direct path that need no socket: building and parsing packets, the
 * sender's history for resending chunks, and the loss count that decides on a pause. Pictures are
 * cut into numbered chunks, NACKs name the missing ones, and the history looks them up again.
 * Times are passed in as arguments, so age limits can be tested to the nanosecond.
 */
#include "net/p2p_packet.hpp"

#include <gtest/gtest.h>

#include "net/p2p_history.hpp"
#include "net/p2p_loss.hpp"

namespace {

using namespace std::chrono_literals;
using p2p::Bytes;

TEST(P2pPacket, ChunkingBoundaries) {
  struct Case {
    // A chunk carries at most 1200 bytes, 1209 with its header. An empty message is no error; it
    // gives no chunks.
    size_t length;
    std::vector<size_t> pieces;
  } cases[] = {{1, {1}}, {1200, {1200}}, {1201, {1200, 1}}, {2400, {1200, 1200}}, {0, {}}};
  for (auto& c : cases) {
    Bytes msg(c.length, 0x25);
    auto chunks = p2p::split_picture(7, msg).value();
    ASSERT_EQ(chunks.size(), c.pieces.size()) << c.length;
    for (size_t i = 0; i < chunks.size(); ++i) {
      auto v = p2p::parse_chunk(chunks[i]).value();
      EXPECT_EQ(v.picture_id, 7u);
      EXPECT_EQ(v.index, i);
      EXPECT_EQ(v.count, c.pieces.size());
      EXPECT_EQ(v.bytes.size(), c.pieces[i]);
      EXPECT_LE(chunks[i].size(), 1209u);
    }
  }
  // 65536 * 1200 - 1199 equals 65535 * 1200 + 1, so it needs 65536 chunks, one more than the
  // 16-bit count can hold.
  EXPECT_FALSE(p2p::split_picture(1, Bytes(65536 * 1200 - 1199, 0)));
}

TEST(P2pPacket, WireForms) {
  EXPECT_EQ(p2p::probe_packet(p2p::PacketKind::ProbeAnswer, 0x0102030405060708),
            (Bytes{1, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(p2p::probe_value(Bytes{0, 0xAA, 0xBB}), 0xAABB000000000000ull) << "missing bytes count as zero";
  EXPECT_EQ(p2p::chunk_packet(0x01020304, 5, 6, Bytes{9}), (Bytes{2, 1, 2, 3, 4, 0, 5, 0, 6, 9}));
  std::vector<uint16_t> idx{1, 0x0203};
  EXPECT_EQ(p2p::nack_packet(9, idx), (Bytes{3, 0, 0, 0, 9, 0, 2, 0, 1, 2, 3}));
  std::vector<uint16_t> many(600, 4);
  // 600 indices are cut to 500, giving 7 + 1000 = 1007 bytes.
  EXPECT_EQ(p2p::nack_packet(1, many).size(), 7u + 2 * 500);
}

TEST(P2pPacket, MalformedPacketsAreRefused) {
  EXPECT_FALSE(p2p::parse_chunk(Bytes{2, 0, 0, 0, 1, 0, 0, 0}));  // 8 bytes
  EXPECT_FALSE(p2p::parse_chunk(p2p::chunk_packet(1, 0, 4097, Bytes{1})));
  // Accepted at both limits: the highest count and a bare 9-byte header without data.
  EXPECT_TRUE(p2p::parse_chunk(p2p::chunk_packet(1, 0, 4096, Bytes{})));
  EXPECT_FALSE(p2p::parse_nack(Bytes{3, 0, 0, 0, 1, 0}));           // 6 bytes
  EXPECT_FALSE(p2p::parse_nack(Bytes{3, 0, 0, 0, 1, 0, 2, 0, 1}));  // says 2, holds 1
  Bytes n501{3, 0, 0, 0, 1, 0x01, 0xF5};
  n501.resize(7 + 2 * 501);
  EXPECT_FALSE(p2p::parse_nack(n501));
  auto empty = p2p::parse_nack(Bytes{3, 0, 0, 0, 1, 0, 0}).value();
  EXPECT_TRUE(empty.indices.empty());
  // The count decides how much is read; the byte after the one index is ignored.
  auto trailing = p2p::parse_nack(Bytes{3, 0, 0, 0, 1, 0, 1, 0, 7, 0xFF}).value();
  EXPECT_EQ(trailing.indices, std::vector<uint16_t>{7});
}

TEST(ResendHistory, AgeAndSizeLimits) {
  base::Clock::time_point t0(10s);
  p2p::ResendHistory h;
  h.add(1, {Bytes(100), Bytes(50)}, t0);
  h.add(2, {Bytes(10)}, t0 + 100ms);
  EXPECT_EQ(h.bytes(), 160u);
  h.prune(t0 + 300ms);
  EXPECT_EQ(h.size(), 2u) << "exactly 300 ms is kept";
  // Picture 1 is now just over 300 ms old and goes with its 150 bytes; picture 2 is about 200 ms
  // old and stays.
  h.prune(t0 + 300ms + 1ns);
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(h.bytes(), 10u);

  // 8 MiB cap drops the oldest but keeps the newest even when it alone is larger.
  p2p::ResendHistory big;
  big.add(1, {Bytes(5'000'000)}, t0);
  big.add(2, {Bytes(5'000'000)}, t0);
  // Together 10,000,000 bytes exceed 8,388,608, so picture 1 goes.
  EXPECT_EQ(big.size(), 1u);
  big.add(3, {Bytes(9'000'000)}, t0);
  EXPECT_EQ(big.size(), 1u);
  EXPECT_TRUE(big.resend(3, {}, t0));
}

TEST(ResendHistory, ResendSelection) {
  base::Clock::time_point t0(10s);
  p2p::ResendHistory h;
  h.add(4, {Bytes{0}, Bytes{1}, Bytes{2}}, t0);
  EXPECT_EQ(h.resend(4, {}, t0)->size(), 3u);
  std::vector<uint16_t> idx{2, 9, 2, 0};
  auto got = h.resend(4, idx, t0).value();
  ASSERT_EQ(got.size(), 3u) << "index 9 is skipped, duplicates sent twice";
  EXPECT_EQ(got[0], Bytes{2});
  EXPECT_EQ(got[1], Bytes{2});
  EXPECT_EQ(got[2], Bytes{0});
  EXPECT_FALSE(h.resend(5, {}, t0));
  EXPECT_FALSE(h.resend(4, {}, t0 + 301ms)) << "pruned before the lookup";
}

TEST(LossWindow, FiveBadWindowsInARowPause) {
  base::Clock::time_point t(0s);
  p2p::LossWindow w;
  // Plays one whole window: the first update adds the counts, and the second, one second later
  // with nothing new, closes it. The verdict may come from either call.
  auto window = [&](uint32_t delivered, uint32_t lost) {
    bool first = w.update(t, delivered, lost);
    t += 1s;
    return first || w.update(t, 0, 0);
  };
  EXPECT_FALSE(w.update(t, 0, 0));  // opens the first window
  // 2 lost of 12 is about 17 %, above the 5 % limit, so each window is bad; the fifth gives the
  // verdict and resets the count.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(window(10, 2));
  EXPECT_TRUE(window(10, 2));
  EXPECT_EQ(w.bad_windows, 0u);
  // A window with one lost picture is good whatever the number delivered.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(window(10, 2));
  // All of this window was lost, yet a single loss makes it good and clears the four bad ones
  // before it.
  EXPECT_FALSE(window(0, 1));
  EXPECT_EQ(w.bad_windows, 0u);
  // 2 of 40 is exactly 5 %: not more than 5 %, so good.
  EXPECT_FALSE(window(38, 2));
  EXPECT_EQ(w.bad_windows, 0u);
}

}  // namespace
