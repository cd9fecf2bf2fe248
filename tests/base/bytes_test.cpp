/*
 * Fixes the text forms of bytes: hex is written in lower case and read in either, and the two
 * base64 variants differ in padding as well as alphabet. The decoders and the UTF-8 check refuse
 * malformed input instead of repairing it.
 */
#include "base/bytes.hpp"

#include <gtest/gtest.h>

#include "base/utf8.hpp"

namespace {

TEST(Hex, RoundTripAndEitherCase) {
  base::Bytes b{0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(base::hex_encode(b), "00abff10");
  EXPECT_EQ(base::hex_decode("00ABff10"), b);
  for (const char* bad : {"0", "zz", "0g", "abc"}) EXPECT_FALSE(base::hex_decode(bad)) << bad;
  EXPECT_EQ(base::hex_decode("")->size(), 0u);
}

TEST(Base64, KnownVectors) {
  struct Case {
    const char* plain;
    const char* std;
    const char* url;
  } cases[] = {{"", "", ""},         {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
               {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"\xfb\xff", "+/8=", "-_8"}};
  for (auto& c : cases) {
    auto b = base::as_bytes(c.plain);
    EXPECT_EQ(base::base64_encode(b), c.std);
    EXPECT_EQ(base::base64url_encode(b), c.url);
    EXPECT_EQ(base::base64_decode(c.std), base::Bytes(b.begin(), b.end()));
    EXPECT_EQ(base::base64url_decode(c.url), base::Bytes(b.begin(), b.end()));
  }
}

TEST(Base64, RefusesMalformed) {
  // "Zh==" has the right shape but leaves bits over: h is 33, binary 100001, and its low four bits
  // must be zero for a single byte.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!", "Zh==", "-_8="}) EXPECT_FALSE(base::base64_decode(bad)) << bad;
  EXPECT_FALSE(base::base64url_decode("+/8"));
  EXPECT_FALSE(base::base64url_decode("Z"));
}

TEST(Utf8, Validity) {
  EXPECT_TRUE(base::is_valid_utf8("Grüße €𝄞"));
  // In order: an overlong slash, a surrogate, a code point above 10FFFF, a euro sign missing its
  // last byte, and a byte UTF-8 does not use.
  for (std::string bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\xff"})
    EXPECT_FALSE(base::is_valid_utf8(bad));
  EXPECT_EQ(base::utf8_encode(base::utf8_decode("Grüße €𝄞")), "Grüße €𝄞");
}

}  // namespace
