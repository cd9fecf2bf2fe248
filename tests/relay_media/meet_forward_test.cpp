// The relay's numbering of forwarded voice: the receiving line's numbers, in the sender's
// order and with the sender's gaps, across the wrap of either side's 16 bits.
#include "relay/meet_forward.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "webrtc/rtp.hpp"

namespace {

// The sender's 16-bit numbers as the relay's receive side extends them, then shifted.
std::vector<uint16_t> forward(const std::vector<uint16_t>& sent, uint16_t line_next) {
  webrtc::SeqUnwrapper unwrap;
  relay::SeqShift shift;
  std::vector<uint16_t> out;
  for (uint16_t s : sent) out.push_back(relay::shift_seq(shift, unwrap.unwrap(s), line_next));
  return out;
}

TEST(RelayForward, VoiceKeepsTheSendersOrderAndGapsInTheLinesNumbers) {
  struct Case {
    const char* what;
    std::vector<uint16_t> sent;
    uint16_t line_next;
    std::vector<uint16_t> expected;
  } cases[] = {
      {"in order", {100, 101, 102}, 7, {7, 8, 9}},
      {"reordered before the relay", {100, 102, 101, 104, 103}, 7, {7, 9, 8, 11, 10}},
      {"the first packet overtaken", {101, 100, 102}, 7, {7, 6, 8}},
      {"lost ones leave their gap", {100, 101, 105, 106}, 7, {7, 8, 12, 13}},
      {"repeated", {100, 101, 101, 102}, 7, {7, 8, 8, 9}},
      {"the sender wraps", {65534, 65535, 0, 2, 1}, 300, {300, 301, 302, 304, 303}},
      {"the line wraps", {100, 102, 101, 103}, 65535, {65535, 1, 0, 2}},
      {"both wrap", {65535, 1, 0}, 65534, {65534, 0, 65535}},
  };
  for (const auto& c : cases) EXPECT_EQ(forward(c.sent, c.line_next), c.expected) << c.what;
}

TEST(RelayForward, TheOffsetIsFixedByTheFirstPacketOnly) {
  relay::SeqShift shift;
  EXPECT_EQ(relay::shift_seq(shift, 70000, 10), 10);
  // The line's next number moved on meanwhile (another stream used it): the forward
  // keeps its own offset.
  EXPECT_EQ(relay::shift_seq(shift, 70003, 500), 13);
  relay::SeqShift fresh;
  EXPECT_EQ(relay::shift_seq(fresh, 5, 500), 500);
}

}  // namespace
