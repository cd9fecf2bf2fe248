/*
 * Pins down how loosely typed JSON is read: a missing key, a wrong type or a value out of range
 * yields a plain fallback instead of an exception. The relay tests build on the same accessors:
 * status and body are first turned into a value or an error text, and fields are then read from
 * that value. In the test of the environment switches the order of steps matters, because a
 * setting stays in force until the next one replaces it.
 */
#include "app/json_access.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "test_env.hpp"

namespace {

using main::Json;

TEST(JsonAccess, U64Conversions) {
  // Text and numbers differ on overflow. The text "big" is 2^64, one above "max", and gives 0,
  // while the number 1e30 is clamped to UINT64_MAX. Fractions are cut, so 3.9 gives 3, and
  // negative values give 0 in either form.
  const Json v = Json::parse(R"({"plus":"+42","neg":"-1","sp":" 42","empty":"","big":"18446744073709551616",
    "max":"18446744073709551615","sign":"+","f":3.9,"nf":-2.5,"n":-2,"u":7,"huge":1e30,"b":true,"o":{},"a":[1]})");
  struct Case {
    const char* key;
    uint64_t want;
  };
  for (const auto& c : {Case{"plus", 42}, Case{"neg", 0}, Case{"sp", 0}, Case{"empty", 0}, Case{"big", 0},
                        Case{"max", 18446744073709551615ull}, Case{"sign", 0}, Case{"f", 3}, Case{"nf", 0},
                        Case{"n", 0}, Case{"u", 7}, Case{"huge", UINT64_MAX}, Case{"b", 0}, Case{"o", 0},
                        Case{"a", 0}, Case{"missing", 0}}) {
    EXPECT_EQ(main::json_u64(v, c.key), c.want) << c.key;
  }
  EXPECT_EQ(main::json_u64(Json::array({1}), "0"), 0u) << "not an object";
  EXPECT_EQ(main::json_u64(Json(), "x"), 0u);
}

TEST(JsonAccess, TextsAndLists) {
  const Json v = Json::parse(R"({"s":"abc","i":7,"neg":-3,"f":2.0,"g":0.1,"t":true,"z":null,
    "list":["a",1,null,"b",{"x":1}],"notlist":"a"})");
  EXPECT_EQ(main::json_text(v, "s"), "abc");
  EXPECT_EQ(main::json_text(v, "i"), "7");
  EXPECT_EQ(main::json_text(v, "neg"), "-3");
  // A float keeps its fraction in the text, so 2.0 stays distinct from the integer 2.
  EXPECT_EQ(main::json_text(v, "f"), "2.0");
  EXPECT_EQ(main::json_text(v, "g"), "0.1");
  EXPECT_EQ(main::json_text(v, "t"), "");
  EXPECT_EQ(main::json_text(v, "z"), "");
  // json_string takes real strings only, where json_text also accepts the number 7.
  EXPECT_EQ(main::json_string(v, "i"), "");
  EXPECT_EQ(main::json_string(v, "s"), "abc");
  EXPECT_EQ(main::json_string_list(v, "list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(main::json_string_list(v, "notlist").empty());
  auto arr = main::json_array(v, "list");
  ASSERT_EQ(arr.size(), 5u);
  // Equal addresses prove that the element was not copied, so the list is usable only as long as v
  // lives.
  EXPECT_EQ(&arr[4].get(), &v["list"][4]) << "references into the value";
  EXPECT_TRUE(main::json_array(v, "s").empty());
}

TEST(JsonAccess, OnlineFlag) {
  EXPECT_EQ(main::json_online(Json::parse(R"({"online":"yes"})")), std::nullopt);
  EXPECT_EQ(main::json_online(Json::parse(R"({"other":true})")), std::nullopt);
  EXPECT_EQ(main::json_online(Json::parse(R"({"online":false})")), false);
  EXPECT_EQ(main::json_online(Json::parse(R"({"online":true})")), true);
  EXPECT_EQ(main::json_online(Json::parse(R"([true])")), std::nullopt);
}

TEST(JsonAccess, Escape) {
  // CR vanishes and the bell character becomes a space, while LF and tab keep their short escapes.
  EXPECT_EQ(main::json_escape("a\"b\\c\r\nd\a\te"), "a\\\"b\\\\c\\nd \\te");
  EXPECT_EQ(main::json_escape("Grüße"), "Grüße");
  // The escaped text parses back to the input minus CR and with control characters as spaces.
  std::string hand = "{\"v\":\"" + main::json_escape("x\"\\\x01y\n") + "\"}";
  EXPECT_EQ(Json::parse(hand)["v"], "x\"\\ y\n");
}

TEST(RelayReply, Checks) {
  apptest::LanguageGuard lang(i18n::kGerman);
  auto err = [](int status, std::string_view body) {
    auto r = main::check_relay_reply(status, body);
    return r ? std::string("<ok>") : r.error().text();
  };
  EXPECT_EQ(err(200, R"({"ok":false,"error":"ID unbekannt"})"), "ID unbekannt");
  // Without a usable error text, be it missing or empty, the status code becomes the message.
  EXPECT_EQ(err(200, R"({"ok":false})"), "HTTP 200");
  EXPECT_EQ(err(200, R"({"ok":false,"error":""})"), "HTTP 200");
  EXPECT_EQ(err(500, ""), "HTTP 500");
  EXPECT_EQ(err(403, R"({"error":"verboten"})"), "verboten");
  // 401 overrides the body's own error text with a message in the current language.
  EXPECT_EQ(err(401, R"({"error":"x"})"), "nicht angemeldet");
  {
    apptest::LanguageGuard en(i18n::kEnglish);
    EXPECT_EQ(err(401, ""), "not signed in");
  }
  // A 200 with an unreadable body still counts as success and holds a null value.
  auto junk = main::check_relay_reply(200, "<html>");
  ASSERT_TRUE(junk);
  EXPECT_TRUE(junk->is_null());
  // Only the boolean false refuses a reply: the text "no" or no "ok" at all passes.
  for (const char* body : {R"({"ok":true,"n":1})", R"({"ok":"no","n":1})", R"({"n":1})"}) {
    auto r = main::check_relay_reply(200, body);
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(main::json_u64(*r, "n"), 1u);
  }
  std::string deep(100000, '[');
  EXPECT_TRUE(main::check_relay_reply(200, deep)) << "malformed deep input is null, not a crash";
}

TEST(RelayReply, CallSendsCompactBodyAndKeepsTransportErrors) {
  std::optional<std::string> sent;
  main::RelayApiCall ok_call = [&](std::string_view, std::string_view path, std::string_view token,
                                   const std::optional<std::string>& body) -> Result<main::RelayApiReply> {
    sent = body;
    EXPECT_EQ(path, "/api/x");
    EXPECT_EQ(token, "tok");
    return main::RelayApiReply{200, R"({"ok":true,"id":"5"})"};
  };
  // Json objects keep their keys sorted, so alpha is sent before zeta although it is given second.
  Json body = {{"zeta", 1}, {"alpha", "a b"}};
  auto r = main::relay_json_call(ok_call, "wss://127.0.0.1", "/api/x", "tok", &body);
  ASSERT_TRUE(r);
  EXPECT_EQ(main::json_u64(*r, "id"), 5u);
  EXPECT_EQ(sent, R"({"alpha":"a b","zeta":1})");
  main::relay_json_call(ok_call, "wss://127.0.0.1", "/api/x", "tok", nullptr);
  EXPECT_EQ(sent, std::nullopt) << "a GET carries no body";

  main::RelayApiCall down = [](auto, auto, auto, const auto&) -> Result<main::RelayApiReply> {
    return base::fail("Relay nicht erreichbar: refused");
  };
  auto e = main::relay_json_call(down, "u", "/p", "", nullptr);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "Relay nicht erreichbar: refused");
  // The lone byte 0xff makes serialising the body fail, which must come back as an error.
  Json bad = {{"name", std::string("\xff")}};
  EXPECT_FALSE(main::relay_json_call(ok_call, "u", "/api/x", "tok", &bad)) << "not UTF-8: refused, no throw";
}

TEST(RelayReply, SessionKinds) {
  // Kinds match exactly, case included, and only as text under "t".
  for (const char* t : {"ende", "ready", "status", "ticket", "Clipboard"})
    EXPECT_TRUE(main::is_session_message(Json{{"t", t}})) << t;
  EXPECT_FALSE(main::is_session_message(Json{{"t", "Ready"}}));
  EXPECT_FALSE(main::is_session_message(Json{{"kind", "ende"}}));
  EXPECT_FALSE(main::is_session_message(Json{{"t", 1}}));
  EXPECT_FALSE(main::is_session_message(Json::array({"ende"})));
}

TEST(RtcSwitches, PictureIntervalAndController) {
  apptest::EnvGuard env{"VN_RTC_PICTURE_MS", "VN_RTC_CONTROLLER"};
  using std::chrono::milliseconds;
  EXPECT_EQ(main::rtc_picture_interval(), milliseconds(15000));
  // Zero and a leading plus are valid; negative, non-numeric, empty and overflowing texts fall
  // back to 15000.
  for (auto [text, ms] : std::initializer_list<std::pair<const char*, int64_t>>{
           {"250", 250}, {"+7", 7}, {"0", 0}, {"-5", 15000}, {"abc", 15000}, {"", 15000},
           {"99999999999999999999", 15000}, {"\xff", 15000}}) {
    setenv("VN_RTC_PICTURE_MS", text, 1);
    EXPECT_EQ(main::rtc_picture_interval(), milliseconds(ms)) << text;
  }
  // The override wins over the variable, which still holds the invalid "\xff" here. Setting it to
  // 0 lifts it, and the fallback of 15000 shows through again.
  main::set_rtc_picture_override(3'600'000);
  EXPECT_EQ(main::rtc_picture_interval(), milliseconds(3'600'000));
  main::set_rtc_picture_override(0);
  EXPECT_EQ(main::rtc_picture_interval(), milliseconds(15000));

  EXPECT_TRUE(main::rtc_controller_enabled());
  // The exact text "0" switches the controller off; "00" has the same numeric value but leaves it
  // on.
  setenv("VN_RTC_CONTROLLER", "0", 1);
  EXPECT_FALSE(main::rtc_controller_enabled());
  setenv("VN_RTC_CONTROLLER", "00", 1);
  EXPECT_TRUE(main::rtc_controller_enabled());
}

}  // namespace
