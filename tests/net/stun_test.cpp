/*
 * Checks the STUN message code on bytes alone, without a socket: the request, the test whether an
 * answer belongs to it, and the reading of the mapped address. The helpers build a header and
 * append attributes, so malformed answers can be put together by hand.
 */
#include "net/stun.hpp"

#include <gtest/gtest.h>

namespace {

const p2p::TransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Bytes 4 to 7 are STUN's magic cookie. The length in bytes 2 and 3 stays 0 even after attr()
// appends, and the address is still found below.
std::vector<uint8_t> header(uint8_t b0 = 1, uint8_t b1 = 1) {
  std::vector<uint8_t> h{b0, b1, 0, 0, 0x21, 0x12, 0xA4, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::copy(id.begin(), id.end(), h.begin() + 8);
  return h;
}

// The length field holds the size before padding: "xyz" is written as 3 and then filled up to 4
// bytes.
void attr(std::vector<uint8_t>& m, uint16_t type, std::vector<uint8_t> value) {
  m.push_back(uint8_t(type >> 8));
  m.push_back(uint8_t(type));
  m.push_back(uint8_t(value.size() >> 8));
  m.push_back(uint8_t(value.size()));
  m.insert(m.end(), value.begin(), value.end());
  while (m.size() % 4) m.push_back(0);
}

TEST(Stun, RequestIsTwentyBytes) {
  auto r = p2p::stun_binding_request(id);
  EXPECT_EQ(r, header(0, 1));
}

TEST(Stun, AnswerMatching) {
  EXPECT_TRUE(p2p::stun_answer_matches(header(), id));
  auto other = id;
  other[11] ^= 1;
  EXPECT_FALSE(p2p::stun_answer_matches(header(), other));
  EXPECT_FALSE(p2p::stun_answer_matches(header(1, 0x11), id)) << "error response";
  auto shortm = header();
  shortm.pop_back();
  EXPECT_FALSE(p2p::stun_answer_matches(shortm, id));
}

TEST(Stun, MappedAddressForms) {
  p2p::Ipv4Address seen{{192, 0, 2, 7}, 40000};
  EXPECT_EQ(p2p::stun_mapped_address(p2p::stun_binding_response(id, seen)), seen);
  EXPECT_EQ(seen.text(), "192.0.2.7:40000");

  // MAPPED-ADDRESS first wins over a later XOR-MAPPED-ADDRESS.
  auto m = header();
  attr(m, 0x8022, {'x', 'y', 'z'});  // unknown attribute, padded
  // 0x1F90 is port 8080, stored plainly.
  attr(m, 0x0001, {0, 1, 0x1F, 0x90, 10, 0, 0, 1});
  attr(m, 0x0020, {0, 1, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(p2p::stun_mapped_address(m)->text(), "10.0.0.1:8080");

  // Only IPv6: nothing.
  auto v6 = header();
  std::vector<uint8_t> v6val{0, 2, 0, 0};
  v6val.resize(20);
  attr(v6, 0x0020, v6val);
  EXPECT_FALSE(p2p::stun_mapped_address(v6));

  // Value running past the end stops the walk; short answers give nothing.
  auto cut = header();
  attr(cut, 0x0001, {0, 1, 0x1F, 0x90, 10, 0, 0, 1});
  // The attribute still announces 8 bytes, but only 6 are left.
  cut.resize(cut.size() - 2);
  EXPECT_FALSE(p2p::stun_mapped_address(cut));
  EXPECT_FALSE(p2p::stun_mapped_address(header()));
}

}  // namespace
