// The relay's reading of the Authorization header: the scheme in any case.
#include "relay/http_routes.hpp"

#include <gtest/gtest.h>

namespace {

// Checks bearer_token on a table of header spellings, then sends two requests through handle_api
// with a stub user lookup.
TEST(RelayRoutes, BearerSchemeInAnyCase) {
  struct Case {
    const char* header;
    // Empty when the scheme differs, no space follows it, or nothing comes after the space.
    std::optional<std::string> token;
  };
  for (const Case& c : std::vector<Case>{
           {"Bearer tok-1", "tok-1"},
           {"bearer tok-1", "tok-1"},
           {"BEARER tok-1", "tok-1"},
           {"bEaReR   tok-1", "tok-1"},
           {"Bearer", std::nullopt},
           {"Bearer ", std::nullopt},
           {"Bearertok-1", std::nullopt},
           {"Basic dG9rOjE=", std::nullopt},
           {"", std::nullopt},
       })
    EXPECT_EQ(relay::bearer_token(c.header), c.token) << c.header;
  relay::TokenLookup users = [](std::string_view t) -> std::optional<std::string> {
    if (t == "tok-1") return "alice";
    return std::nullopt;
  };
  // Both requests spell the scheme in lower case, so only the lookup's answer for the token
  // separates 200 from 401.
  EXPECT_EQ(relay::handle_api({"GET", "/vn/echo", "bearer tok-1", "", "127.0.0.1"}, users).status, 200u);
  EXPECT_EQ(relay::handle_api({"GET", "/vn/echo", "bearer tok-2", "", "127.0.0.1"}, users).status, 401u);
}

}  // namespace
