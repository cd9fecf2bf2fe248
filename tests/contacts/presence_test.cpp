// The presence query: its answer reader, its URL and one cycle against a scripted relay.
#include "contacts/presence.hpp"

#include <gtest/gtest.h>

#include "tests/relay/relay_process.hpp"
#include "tests/support/scripted_http.hpp"

namespace {

using presence::Presence;
using testsupport::ScriptedAnswer;

// Exercises presence polling in three layers: the reader on a table of JSON replies, the URL
// builder on lists of IDs, and poll_once over HTTP against a scripted server. A poll takes the
// relay address and the watched IDs from an OnlineWatch, gets the token through a callback and
// merges an accepted answer into the watch's states. The test changes the scripted answer between
// polls under a mutex, because the server's handler reads the same variable.
TEST(PresenceReply, StrictReaderTable) {
  // Unknown members are skipped, missing fields take their defaults and trailing blanks are
  // accepted. A wrong type, a negative or fractional time, a repeated key at any tested level or
  // trailing text refuses the whole reply, not just one entry.
  struct Case {
    std::string text;
    bool ok;
    presence::States states = {};
  } cases[] = {
      {R"({"ids":{"123456789":{"online":true,"name":"PC","seen":5,"x":[1]}},"more":{}})", true,
       {{"123456789", {true, "PC", 5}}}},
      {R"({"ids":{"123456789":{}}} )", true, {{"123456789", {}}}},
      {R"({"ids":{}})", true},
      {R"({})", false},
      {R"({"ids":[]})", false},
      {R"({"ids":{"1":{"seen":-1}}})", false},
      {R"({"ids":{"1":{"seen":1.5}}})", false},
      {R"({"ids":{"1":{"online":null}}})", false},
      {R"({"ids":{"1":{"name":"a","name":"b"}}})", false},
      {R"({"ids":{"1":{},"1":{}}})", false},
      {R"({"ids":{},"ids":{}})", false},
      {R"({"ids":{}} x)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = presence::read_online_reply(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    // The check on r keeps a failed expectation above from dereferencing an empty result.
    if (r && c.ok) EXPECT_EQ(*r, c.states) << c.text;
  }
}

TEST(PresenceReply, UrlTakesTheFirst200IdsEncoded) {
  std::vector<std::string> ids;
  for (int i = 0; i < 250; ++i) ids.push_back(std::to_string(100000000 + i));
  std::string url = presence::online_url("wss://relay.test/vn/ws", ids);
  EXPECT_TRUE(url.starts_with("https://relay.test/vn/online?ids=100000000,100000001,")) << url;
  // IDs count up from 100000000, so the 200th and last one sent is 100000199; the other 50 are
  // dropped.
  EXPECT_TRUE(url.ends_with(",100000199")) << url;
  // Trailing slashes go before the path is added. Encoding &, = and # keeps an ID from starting a
  // new parameter or cutting off the query, while the separating commas stay literal.
  EXPECT_EQ(presence::online_url("ws://relay.test//", {"12&x=1#", "5"}), "http://relay.test/online?ids=12%26x%3D1%23,5");
}

TEST(PresencePoll, BearerOnlyWithASessionAndOmittedIdsKeepTheirState) {
  testing_relay::ScopedEnv insecure{"VN_ALLOW_INSECURE_RELAY", "1"};
  std::mutex mu;
  ScriptedAnswer answer{200, R"({"ids":{"111111111":{"online":true,"name":"A","seen":7}}})"};
  testsupport::ScriptedHttp server{[&](const testsupport::SeenRequest&) {
    std::lock_guard lock(mu);
    return answer;
  }};
  presence::OnlineWatch w;
  w.relay_url = server.relay_url();
  std::optional<std::string> token;
  presence::PollDeps deps;
  deps.token = [&] { return token; };

  ASSERT_TRUE(presence::poll_once(w, deps));
  EXPECT_TRUE(server.requests().empty());  // nothing watched, nothing asked

  w.set_ids({"111111111", "222222222"});
  token = "tok-1";
  ASSERT_TRUE(presence::poll_once(w, deps));
  // The token callback is asked on each poll, so the second request must go out without the
  // header.
  token.reset();
  {
    std::lock_guard lock(mu);
    // This answer leaves out the first ID, whose state from the previous poll must survive the
    // merge.
    answer.body = R"({"ids":{"222222222":{"online":false}}})";
  }
  ASSERT_TRUE(presence::poll_once(w, deps));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/vn/online?ids=111111111,222222222");
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[1].headers.count("authorization"), 0u);
  presence::States want{{"111111111", {true, "A", 7}}, {"222222222", {}}};
  EXPECT_EQ(w.copy_states(), want);

  // Failures change nothing.
  for (ScriptedAnswer bad : {ScriptedAnswer{500, "{}"}, ScriptedAnswer{200, "{}"}, ScriptedAnswer{200, "[1]"}}) {
    {
      std::lock_guard lock(mu);
      answer = bad;
    }
    EXPECT_FALSE(presence::poll_once(w, deps)) << bad.body;
    EXPECT_EQ(w.copy_states(), want);
  }
}

}  // namespace
