// Search keys, the TeamViewer filter, the device sync's record form, the tunnel
// part of a setup-code answer and the meeting tests' command input.
#include "account/search_keys.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "account/device_sync.hpp"
#include "account/setup_claim.hpp"
#include "base/channel.hpp"
#include "base/json.hpp"
#include "meet/cli_meet.hpp"

namespace {

// The key is lower case without spaces, hyphens, underscores and dots; a tab stays. Umlauts are
// kept as letters of their own, so "Buero" and "Büro" give different keys. Names made up of
// dropped characters give an empty key.
TEST(SearchKeys, FoldingTable) {
  struct Case {
    const char* name;
    const char* key;
  } cases[] = {
      {"Müller-Lüdenscheidt PC", "müllerlüdenscheidtpc"},
      {"A_B.C", "abc"},
      {"a\tb", "a\tb"},
      {"-", ""},
      {"  ", ""},
      {"123 456", "123456"},
      {"ÄÖÜ", "äöü"},
      {"İ", "i\xCC\x87"},        // U+0130: the full mapping gives two characters
      {"ΣΑΣ", "σασ"},            // each character alone, no final-sigma context
      {"\xC2\xB5\xC2\xBF", "\xC2\xB5\xC2\xBF"},  // below U+00C0 other than A-Z: unchanged
      {"ÀÉ", "àé"},
      {"Buero", "buero"},
  };
  for (const auto& c : cases) EXPECT_EQ(main::name_match_key(c.name), c.key) << c.name;
}

TEST(SearchKeys, EntryMatchesChecksInOrder) {
  teamviewer::Entry e;
  e.id = "123456789";
  e.name = "Büro";
  e.group = "Lager-Halle";
  e.note = "Büro im 2. OG";
  // Name, group and note are compared in folded form, so "2og" is found in the note "Büro im 2.
  // OG", whose key ends in "2og". The ID matches on any part of it, and an empty query matches the
  // entry.
  struct Case {
    const char* query;
    bool match;
  } cases[] = {{"", true},        {"büro", true},  {"buero", false}, {"lagerhalle", true}, {"2og", true},
               {"123 456", true}, {"456789", true}, {"999", false},   {"BÜRO", false}};
  for (const auto& c : cases) {
    // The page folds the query once; BÜRO arrives folded, so it is given raw here on purpose.
    std::string key = std::string(c.query) == "BÜRO" ? c.query : main::name_match_key(c.query);
    EXPECT_EQ(teamviewer::entry_matches(key, e), c.match) << c.query;
  }
  EXPECT_TRUE(teamviewer::entry_matches(main::name_match_key("123 456"), e));
  EXPECT_TRUE(teamviewer::entry_matches("123 456", e)) << "spaces of the query are dropped for the ID";
}

// Compares the dumped text and not the parsed value, because the order of the members is part of
// what is tested.
TEST(SearchKeys, SyncDeviceJsonInItsOrder) {
  partners::SyncDevice d;
  d.id = "123456789";
  d.name = "K\"a";
  d.group = "G";
  d.note = "";
  d.favorite = true;
  // This is 2^64 - 1, which has to come out as a whole unsigned number, neither negative nor
  // rounded as a floating-point value would be.
  d.last = 18446744073709551615ull;
  d.count = 3;
  d.seconds = 60;
  d.at = 1700000000000;
  d.deleted = false;
  EXPECT_EQ(account::sync_device_json(d).dump(),
            R"({"id":"123456789","name":"K\"a","group":"G","note":"","favorite":true,"last":18446744073709551615,)"
            R"("count":3,"seconds":60,"at":1700000000000,"deleted":false})");
}

// The tunnel part may be an object with named members or an array with the token first and the
// organisations second; what is left out stays empty. The result has two layers: ok says whether
// the text could be read, present whether it held a tunnel at all, which null does not.
TEST(SearchKeys, SetupTunnelForms) {
  struct Case {
    const char* json;
    bool ok;
    bool present;
    std::string token;
    std::vector<int64_t> orgs;
  } cases[] = {
      {"null", true, false, "", {}},
      {R"({"enrol_token":"odt1.x"})", true, true, "odt1.x", {}},
      {R"({"orgs":[1,-2,9223372036854775807],"other":{"a":[1]}})", true, true, "", {1, -2, 9223372036854775807}},
      {R"(["odt1.y",[3]])", true, true, "odt1.y", {3}},
      {R"(["odt1.y"])", true, true, "odt1.y", {}},
      {"[]", true, true, "", {}},
      {R"({"orgs":[1,2],"orgs":[3]})", false, false, "", {}},
      {R"({"orgs":[1.5]})", false, false, "", {}},
      {R"({"orgs":[9223372036854775808]})", false, false, "", {}},
      {R"({"enrol_token":5})", false, false, "", {}},
      {R"({"enrol_token":null})", false, false, "", {}},
      {R"(["a",[1],3])", false, false, "", {}},
      {R"([5])", false, false, "", {}},
      {R"("odt1.z")", false, false, "", {}},
      {"7", false, false, "", {}},
  };
  for (const auto& c : cases) {
    auto t = account::read_setup_tunnel(c.json);
    ASSERT_EQ(t.has_value(), c.ok) << c.json;
    if (!t) continue;
    ASSERT_EQ(t->has_value(), c.present) << c.json;
    if (*t) {
      EXPECT_EQ((*t)->enrol_token, c.token);
      EXPECT_EQ((*t)->orgs, c.orgs);
    }
  }
  // Keeping just one of the two lists without a word would give the wrong organisations, so the
  // repeat is an error and its text names the member.
  auto dup = account::read_setup_tunnel(R"({"orgs":[1,2],"orgs":[3]})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().text().find("orgs"), std::string::npos) << dup.error().text();
}

TEST(SearchKeys, CommandInputOverAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Standard input is replaced for this test, so the old one is kept to be put back at the end.
  int saved = dup(0);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(fds[0], 0), 0);
  // Descriptor 0 now refers to the pipe's read end, so this second one is no longer needed.
  close(fds[0]);
  auto [tx, rx] = base::channel<std::string>();
  // The thread owns the sending side, so the channel closes when read_commands is done, and that
  // ends the receive loop below.
  std::thread reader(cli_meet::read_commands, std::move(tx));
  std::string input = "  click 10 20 \r\n\nkey a\n   \ntail";
  ASSERT_EQ(write(fds[1], input.data(), input.size()), ssize_t(input.size()));
  // Closes the one write end there is, which gives the reader its end of file. Without this the
  // reader would wait for more input and the loop below would never finish.
  close(fds[1]);
  std::vector<std::string> got;
  while (auto line = rx.recv()) got.push_back(*line);
  // The reader has to be finished before descriptor 0 changes back, or it could read from the real
  // standard input.
  reader.join();
  dup2(saved, 0);
  close(saved);
  // Lines lose the blanks and the \r at their ends, empty ones are passed on as empty strings, and
  // "tail" counts although no line break follows it.
  EXPECT_EQ(got, (std::vector<std::string>{"click 10 20", "", "key a", "", "tail"})) << "EOF ended the channel";
}

}  // namespace
