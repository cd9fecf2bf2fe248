#include "webrtc/h264.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "webrtc/rtp.hpp"

namespace {

using namespace webrtc;
using Clock = H264Depacketizer::Clock;

std::vector<uint8_t> nal(uint8_t header, size_t size, uint8_t seed) {
  std::vector<uint8_t> n{header};
  for (size_t i = 1; i < size; ++i) n.push_back(uint8_t(seed + i * 7 + 1) | 1);  // no start codes inside
  return n;
}

std::vector<uint8_t> annexb(const std::vector<std::vector<uint8_t>>& nals) {
  std::vector<uint8_t> out;
  for (const auto& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

struct Sent {
  uint64_t seq;
  uint32_t ts;
  bool marker;
  std::vector<uint8_t> payload;
};

std::vector<Sent> packets_of(const std::vector<std::vector<uint8_t>>& aus, size_t mtu, H264Mode mode, uint64_t seq0) {
  std::vector<Sent> out;
  uint64_t seq = seq0;
  uint32_t ts = 1000;
  for (const auto& au : aus) {
    auto p = packetize_h264(au, mtu, mode);
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    if (!p) continue;
    for (size_t i = 0; i < p->size(); ++i) {
      EXPECT_LE((*p)[i].size(), mtu);
      out.push_back({seq++, ts, i + 1 == p->size(), (*p)[i]});
    }
    ts += 3000;
  }
  return out;
}

// Start codes of three and four bytes, zeros inside units, trailing zeros, bytes before the
// first start code and a start code with nothing after it.
TEST(H264, SplittingFindsEveryStartCodeAndNothingElse) {
  using B = std::vector<uint8_t>;
  struct Case {
    B stream;
    std::vector<B> units;
  };
  const Case cases[] = {
      {{0, 0, 1, 0x65, 1, 2}, {{0x65, 1, 2}}},
      {{0, 0, 0, 1, 0x67, 0, 0, 1, 0x68, 9}, {{0x67}, {0x68, 9}}},
      {{0, 0, 1, 0x41, 0, 5, 0, 0, 2, 0, 7}, {{0x41, 0, 5, 0, 0, 2, 0, 7}}},  // zeros but no start code inside
      {{0, 0, 1, 0x41, 3, 0, 0, 0, 0, 1, 0x42}, {{0x41, 3}, {0x42}}},       // trailing zeros go with the next code
      {{7, 7, 0, 0, 1, 0x41}, {{0x41}}},                                    // bytes before the first start code
      {{0, 0, 1, 0x41, 0, 0, 1}, {{0x41}}},                                 // a start code at the very end
      {{0, 0, 1}, {}},
      {{0, 0}, {}},
      {{1, 2, 3, 0, 0}, {}},
  };
  for (const auto& c : cases) {
    std::vector<B> got;
    for (auto u : split_annexb(c.stream)) got.emplace_back(u.begin(), u.end());
    EXPECT_EQ(got, c.units) << testing::PrintToString(c.stream);
  }
}

TEST(H264, PacketisingRoundTripsAtMtuEdgesInBothModes) {
  const size_t mtu = 1200;
  // Sizes around the limits: one byte under, at and over the payload size, and the FU-A chunk.
  for (size_t size : {size_t(2), mtu - 1, mtu, mtu + 1, 2 * (mtu - 2), 2 * (mtu - 2) + 2, size_t(5000)}) {
    for (auto mode : {H264Mode::NonInterleaved, H264Mode::SingleNal}) {
      auto au = annexb({nal(0x67, 12, 1), nal(0x68, 4, 2), nal(0x65, size, 3)});
      auto pk = packetize_h264(au, mtu, mode);
      if (mode == H264Mode::SingleNal && size > mtu) {
        EXPECT_FALSE(pk) << size;
        continue;
      }
      ASSERT_TRUE(pk) << size;
      H264Depacketizer d;
      std::vector<AccessUnit> got;
      uint64_t seq = 65534;  // the packet count crosses the 16-bit wrap
      SeqUnwrapper u;
      for (size_t i = 0; i < pk->size(); ++i) {
        EXPECT_LE((*pk)[i].size(), mtu);
        auto r = d.push(u.unwrap(uint16_t(seq++)), 90, i + 1 == pk->size(), (*pk)[i], Clock::now());
        got.insert(got.end(), r.begin(), r.end());
      }
      ASSERT_EQ(got.size(), 1u) << size;
      EXPECT_EQ(got[0].data, au) << size << " mode " << int(mode);
      EXPECT_EQ(got[0].last_seq - got[0].first_seq + 1, pk->size());
    }
  }
}

TEST(H264, StapAGathersSmallUnitsOnlyInModeOne) {
  auto au = annexb({nal(0x67, 10, 1), nal(0x68, 4, 2), nal(0x65, 30, 3)});
  auto one = packetize_h264(au, 1200, H264Mode::NonInterleaved);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0][0] & 0x1F, 24);
  auto zero = packetize_h264(au, 1200, H264Mode::SingleNal);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->size(), 3u);
}

TEST(H264, ReorderedAndDuplicatedPacketsGiveEachFrameOnceInOrder) {
  std::vector<std::vector<uint8_t>> aus;
  for (int i = 0; i < 20; ++i) aus.push_back(annexb({nal(i == 0 ? 0x65 : 0x41, 500 + 700 * (i % 4), uint8_t(i))}));
  auto sent = packets_of(aus, 1200, H264Mode::NonInterleaved, 100);
  std::mt19937 rng(7);
  // Swap neighbours and repeat some packets.
  std::vector<Sent> order;
  for (size_t i = 0; i < sent.size(); ++i) {
    order.push_back(sent[i]);
    if (rng() % 4 == 0) order.push_back(sent[i]);
  }
  for (size_t i = 1; i + 1 < order.size(); i += 3) std::swap(order[i], order[i + 1]);
  H264Depacketizer d;
  std::vector<AccessUnit> got;
  auto t = Clock::now();
  for (const auto& s : order) {
    auto r = d.push(s.seq, s.ts, s.marker, s.payload, t);
    got.insert(got.end(), r.begin(), r.end());
  }
  ASSERT_EQ(got.size(), aus.size());
  for (size_t i = 0; i < aus.size(); ++i) EXPECT_EQ(got[i].data, aus[i]) << i;
}

TEST(H264, ALostPacketHoldsItsFrameUntilTheWaitEndsThenLaterFramesFollow) {
  std::vector<std::vector<uint8_t>> aus{annexb({nal(0x65, 3000, 1)}), annexb({nal(0x41, 100, 2)}),
                                        annexb({nal(0x41, 100, 3)})};
  auto sent = packets_of(aus, 1200, H264Mode::NonInterleaved, 10);
  ASSERT_EQ(sent.size(), 5u);  // three fragments, then two single units
  H264Depacketizer d(std::chrono::milliseconds(100));
  auto t = Clock::now();
  std::vector<AccessUnit> got;
  for (size_t i = 0; i < sent.size(); ++i)
    if (i != 1) {
      auto r = d.push(sent[i].seq, sent[i].ts, sent[i].marker, sent[i].payload, t);
      got.insert(got.end(), r.begin(), r.end());
    }
  EXPECT_TRUE(got.empty());  // the first frame waits for its middle fragment
  // The retransmission arrives in time: all three frames, in order.
  auto r = d.push(sent[1].seq, sent[1].ts, sent[1].marker, sent[1].payload, t + std::chrono::milliseconds(50));
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].data, aus[0]);

  // Without the retransmission the broken frame is given up and the others come out.
  H264Depacketizer d2(std::chrono::milliseconds(100));
  for (size_t i = 0; i < sent.size(); ++i)
    if (i != 1) (void)d2.push(sent[i].seq, sent[i].ts, sent[i].marker, sent[i].payload, t);
  auto late = d2.poll(t + std::chrono::milliseconds(150));
  ASSERT_EQ(late.size(), 2u);
  EXPECT_EQ(late[0].data, aus[1]);
  EXPECT_EQ(d2.dropped_frames(), 1u);
  // The missing packet coming now is too late and changes nothing.
  EXPECT_TRUE(d2.push(sent[1].seq, sent[1].ts, false, sent[1].payload, t + std::chrono::milliseconds(160)).empty());
  EXPECT_EQ(d2.buffered(), 0u);
}

TEST(H264, WildInputStaysBounded) {
  H264Depacketizer d(std::chrono::milliseconds(100), 64);
  std::mt19937_64 rng(3);
  auto t = Clock::now();
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> p(rng() % 40);
    for (auto& b : p) b = uint8_t(rng());
    (void)d.push(rng() % 100000, uint32_t(rng() % 5), rng() % 2, p, t);
    EXPECT_LE(d.buffered(), 64u);
  }
}

// Packets as a sender or a broken path makes them, pushed (at 0 ms unless said) into a
// depacketiser with a 100 ms wait, then polled at 300 ms: the access units it hands out
// and the frames it counts as given up.
struct Push {
  uint64_t seq;
  uint32_t ts;
  bool marker;
  std::vector<uint8_t> payload;
  int at_ms = 0;
};
// FU-A pieces of a NAL unit with header `h`: start, middle and end carry `body` bytes.
std::vector<uint8_t> fu(uint8_t h, bool start, bool end, uint8_t body) {
  std::vector<uint8_t> p{uint8_t((h & 0xE0) | 28), uint8_t((start ? 0x80 : 0) | (end ? 0x40 : 0) | (h & 0x1F))};
  p.insert(p.end(), 6, body);
  return p;
}
std::vector<uint8_t> fu_unit(uint8_t h, std::initializer_list<uint8_t> bodies) {
  std::vector<uint8_t> n{h};
  for (uint8_t b : bodies) n.insert(n.end(), 6, b);
  return annexb({n});
}

TEST(H264, DepacketisingKeepsBrokenPiecesOutOfTheFramesItHandsOut) {
  const auto idr = nal(0x65, 40, 1), p1 = nal(0x41, 30, 2), p2 = nal(0x41, 30, 3);
  struct Row {
    const char* name;
    std::vector<Push> pushes;
    std::vector<std::vector<uint8_t>> want;
    uint64_t dropped;
  };
  const Row rows[] = {
      {"whole frames in fragments and singles",
       {{10, 1, false, fu(0x65, true, false, 7)}, {11, 1, false, fu(0x65, false, false, 8)},
        {12, 1, true, fu(0x65, false, true, 9)}, {13, 2, true, p1}},
       {fu_unit(0x65, {7, 8, 9}), annexb({p1})},
       0},
      // The tail of a frame that was given up comes after the give-up: it is no frame.
      {"fragment tail after the give-up",
       {{10, 1, false, fu(0x65, true, false, 7)}, {11, 1, false, fu(0x65, false, false, 8)},
        {12, 1, true, fu(0x65, false, true, 9), 150}, {13, 2, true, p1, 150}},
       {annexb({p1})},
       1},
      {"single-unit straggler after the give-up",
       {{10, 1, false, fu(0x65, true, false, 7)}, {12, 1, true, idr, 150}, {13, 2, true, p1, 150}},
       {annexb({p1})},
       1},
      // A frame ending inside a fragmented unit, or a piece without its start.
      {"frame ends before the fragment's end",
       {{10, 1, false, fu(0x65, true, false, 7)}, {11, 1, true, fu(0x65, false, false, 8)}, {12, 2, true, p1}},
       {annexb({p1})},
       1},
      {"end fragment after a single unit",
       {{10, 1, false, idr}, {11, 1, true, fu(0x41, false, true, 8)}, {12, 2, true, p1}},
       {annexb({p1})},
       1},
      {"new unit while a fragment is open",
       {{10, 1, false, fu(0x65, true, false, 7)}, {11, 1, true, p2}, {12, 2, true, p1}},
       {annexb({p1})},
       1},
      // Loss across a frame boundary: the end of one frame and the start of the next.
      {"loss across a frame boundary",
       {{10, 1, false, fu(0x65, true, false, 7)}, {11, 1, false, fu(0x65, false, false, 8)},
        {14, 2, false, fu(0x41, false, false, 5)}, {15, 2, true, fu(0x41, false, true, 6)}, {16, 3, true, p1}},
       {annexb({p1})},
       2},
      // The marker packet lost: the next frame waits for it, then comes alone.
      {"marker packet lost", {{10, 1, false, idr}, {12, 2, true, p1}}, {annexb({p1})}, 1},
      {"truncated aggregate", {{10, 1, true, {24, 0, 3, 0x67, 1, 2, 9}}, {11, 2, true, p1}}, {annexb({p1})}, 1},
      // One-packet frames: at the very start only one that opens a frame counts, and one
      // under the timestamp of the frame just handed out is a straggler of it.
      {"end fragment alone at the start", {{10, 1, true, fu(0x41, false, true, 8)}, {11, 2, true, p1}}, {annexb({p1})}, 1},
      {"one-packet straggler", {{10, 1, true, idr}, {11, 1, true, p2}, {12, 2, true, p1}}, {annexb({idr}), annexb({p1})}, 0},
  };
  for (const auto& row : rows) {
    H264Depacketizer d(std::chrono::milliseconds(100));
    const auto t0 = Clock::now();
    std::vector<AccessUnit> got;
    auto pushes = row.pushes;
    std::stable_sort(pushes.begin(), pushes.end(), [](const Push& a, const Push& b) { return a.at_ms < b.at_ms; });
    for (const auto& p : pushes) {
      const auto t = t0 + std::chrono::milliseconds(p.at_ms);
      for (auto& au : d.poll(t)) got.push_back(std::move(au));
      for (auto& au : d.push(p.seq, p.ts, p.marker, p.payload, t)) got.push_back(std::move(au));
    }
    for (auto& au : d.poll(t0 + std::chrono::milliseconds(300))) got.push_back(std::move(au));
    std::vector<std::vector<uint8_t>> data;
    for (auto& au : got) data.push_back(au.data);
    EXPECT_EQ(data, row.want) << row.name;
    EXPECT_EQ(d.dropped_frames(), row.dropped) << row.name;
    EXPECT_EQ(d.buffered(), 0u) << row.name;
  }
}

TEST(H264, AFailedPayloadAppendsNothing) {
  for (const auto& p : std::vector<std::vector<uint8_t>>{{24, 0, 3, 0x67, 1, 2, 9}, {24, 0, 9, 1}, {28, 0x05}, {}}) {
    std::vector<uint8_t> out{0, 0, 0, 1, 0x41, 7};
    const auto before = out;
    bool open = false;
    EXPECT_FALSE(append_h264_payload(p, out, open));
    EXPECT_EQ(out, before);
  }
}

}  // namespace
