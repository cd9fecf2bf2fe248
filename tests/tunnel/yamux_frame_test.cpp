/*
 * Pins the 12-byte yamux header codec in both directions: one header against its exact bytes,
 * several by encoding and decoding them again, and malformed headers against the exact error text.
 * The tests share no state. Decode results pass through err(), so success and failure compare as
 * plain strings.
 */
#include <gtest/gtest.h>

#include <string>

#include "tunnel/proto/yamux_frame.hpp"

namespace {

using yamux::Header;
using yamux::Type;

std::string err(const auto& r) { return r ? std::string("(ok)") : r.error().text(); }

TEST(TunnelYamuxFrame, WireLayoutAndRoundTrip) {
  // A window update opening stream 3 with a 16 MiB delta, as a Go peer writes it.
  const Header h{Type::WindowUpdate, yamux::flag::Syn, 3, 16u << 20};
  // Version 0, type 1, flags 0x0001, stream id 3, then the delta 16 << 20 = 0x01000000; fields of
  // more than one byte go out big-endian.
  const std::array<uint8_t, 12> want{0, 1, 0, 1, 0, 0, 0, 3, 0x01, 0, 0, 0};
  EXPECT_EQ(yamux::encode(h), want);
  const std::vector<Header> all = {
      {Type::Data, yamux::flag::Fin | yamux::flag::Ack, 0xffffffffu, 16384},
      {Type::Data, yamux::flag::Rst, 1, 0},
      {Type::Ping, yamux::flag::Syn, 0, 0xdeadbeef},
      {Type::Ping, yamux::flag::Ack, 0, 7},
      {Type::GoAway, 0, 0, 2},
      {Type::WindowUpdate, 0x10, 5, 1},  // an unknown flag bit is carried, not refused
  };
  for (const auto& x : all) {
    auto bytes = yamux::encode(x);
    auto back = yamux::decode(bytes);
    ASSERT_TRUE(back) << err(back);
    EXPECT_EQ(*back, x);
  }
}

TEST(TunnelYamuxFrame, MalformedHeadersAreRefused) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string error;
  };
  // Each row breaks one rule. The id 256 has a zero low byte, so a check of that byte alone would
  // let it through.
  const std::vector<Case> cases = {
      {{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, "yamux: header of 11 bytes"},
      {{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, "yamux: unsupported version 1"},
      {{0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, "yamux: unknown frame type 4"},
      {{0, 2, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}, "yamux: stream id 1 on a session frame"},
      {{0, 3, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}, "yamux: stream id 256 on a session frame"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, "yamux: stream frame on stream 0"},
      {{0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5}, "yamux: stream frame on stream 0"},
      {{0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}, "yamux: unknown go-away code 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(err(yamux::decode(c.bytes)), c.error);
  }
}

}  // namespace
