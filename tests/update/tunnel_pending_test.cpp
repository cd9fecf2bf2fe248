/*
 * Pins the exact JSON text sent to the relay's /pending and the way its answer becomes an
 * enrolment or an error. Both functions work on plain values, so no relay is needed: one test
 * compares whole bodies as strings, the other walks a table of status, body and pin flag.
 */
#include "update/tunnel_pending.hpp"

#include <gtest/gtest.h>

namespace {

using setup_service::PendingEnrol;
using Kind = PendingEnrol::Kind;

TEST(TunnelPending, RequestBodyKeepsItsKeyOrder) {
  // Without a pin the key is left out, not sent as null.
  EXPECT_EQ(setup_service::pending_request_body("123", "ab", std::nullopt), R"({"id":"123","secret":"ab"})");
  EXPECT_EQ(setup_service::pending_request_body("1\"2", "ab", "sha256:00"),
            R"({"id":"1\"2","secret":"ab","pin":"sha256:00"})");
}

TEST(TunnelPending, AnswersByStatusAndBody) {
  // `pin` tells whether the request carried one; not_enrolled is accepted only then. Of the orgs
  // [18,"19",-3,1.5,9223372036854775808] only 18 and -3 remain: the string, the fraction and the
  // number one above the int64_t maximum are dropped without failing the answer.
  struct Case {
    uint16_t status;
    std::string body;
    bool pin;
    std::optional<PendingEnrol> want;
    std::string error;
  } cases[] = {
      {204, "", false, PendingEnrol{}, ""},
      {200, R"({"enrol_token":"  odt1.x ","orgs":[18,"19",-3,1.5,9223372036854775808],"more":1})", false,
       PendingEnrol{Kind::Token, "odt1.x", {18, -3}}, ""},
      {200, R"({"enrol_token":"odt1.x","orgs":"18"})", false, PendingEnrol{Kind::Token, "odt1.x", {}}, ""},
      {200, R"({"state":"not_enrolled","orgs":[4]})", true, PendingEnrol{Kind::NotEnrolled, std::nullopt, {4}}, ""},
      {200, R"({"state":"not_enrolled","enrol_token":"odt1.y"})", true,
       PendingEnrol{Kind::NotEnrolled, "odt1.y", {}}, ""},
      {200, R"({"state":"not_enrolled"})", false, std::nullopt,
       "relay answered /pending with not_enrolled to a request without pin"},
      {200, R"({"state":"Not_Enrolled","enrol_token":"  "})", true, std::nullopt, "relay answered /pending without a token"},
      {200, R"(["odt1.x"])", false, std::nullopt, "relay answered /pending without a token"},
      {200, "{broken", false, std::nullopt, "relay answer to /pending unreadable"},
      {403, "", false, std::nullopt, "relay: PC not proven at /pending (403)"},
      {429, "", false, std::nullopt, "relay: /pending asked too often (429)"},
      {500, "", false, std::nullopt, "relay answered /pending with 500"},
  };
  for (const auto& c : cases) {
    auto r = setup_service::read_pending_answer(c.status, c.body, c.pin);
    if (c.want) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().text();
      EXPECT_EQ(*r, *c.want) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().text(), c.error) << c.body;
    }
  }
}

}  // namespace
