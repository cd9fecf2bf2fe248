/*
 * Checks the pure text functions behind the relay's HTTP calls: deriving addresses from the relay
 * URL, encoding query values and wording errors. No relay or socket is needed.
 */
#include <gtest/gtest.h>

#include "net/http_api.hpp"

namespace {

TEST(RelayHttpBase, DerivedFromTheRelayUrl) {
  struct Case {
    const char* relay;
    const char* base;
  };
  // The /ws ending is looked for before trailing slashes are trimmed, so "/vn/ws/" loses its slash
  // but keeps /ws.
  for (const auto& c : {Case{"wss://r.example/vn/ws", "https://r.example/vn"},
                        Case{"ws://127.0.0.1:9/vn/ws", "http://127.0.0.1:9/vn"},
                        Case{"WSS://r.example/vn/ws", "https://r.example/vn"},
                        Case{"https://r.example/vn///", "https://r.example/vn"},
                        Case{"wss://r.example/vn/ws/", "https://r.example/vn/ws"}, Case{"", ""}})
    EXPECT_EQ(account::relay_http_base(c.relay), c.base) << c.relay;
  EXPECT_EQ(account::relay_api_url("wss://r/vn/ws", "org/x"), "https://r/vn/org/x");
  EXPECT_EQ(account::account_url("wss://r/vn/ws", "me"), "https://r/vn/account/me");
}

TEST(RelayHttpBase, QueryEncodingKeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(account::query_encode("aZ09-._~"), "aZ09-._~");
  // Encoding works byte by byte: the two UTF-8 bytes of one letter become %C3%A4, in upper-case
  // hex.
  EXPECT_EQ(account::query_encode("a+b/c= \xc3\xa4"), "a%2Bb%2Fc%3D%20%C3%A4");
}

TEST(RelayHttpBase, ErrorTexts) {
  EXPECT_EQ(account::unreadable_answer("x").text(), "Antwort unlesbar: x");
  EXPECT_EQ(account::pending_answer_unreadable("detail").text(), "relay answer to /pending unreadable");
}

}  // namespace
