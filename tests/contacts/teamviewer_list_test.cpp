// teamviewer.json, ID parsing, the import merge and the display order.
// Records are written with designated initializers that leave the other fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "contacts/partners/teamviewer_list.hpp"
#include "tests/contacts/partners_env.hpp"

namespace {

using teamviewer::Entry;
using teamviewer::TeamViewerList;

// Checks the list's own rules: which spellings are IDs, what the JSON file may contain, how
// imported rows merge into stored entries and in what order entries are shown. Reading is all or
// nothing, so one bad entry makes parse_list fail and load_list return an empty list. Merging
// changes the list in place, counts new and changed entries and saves the result. Deleted entries
// stay in the list as tombstones, and only the display leaves them out.
TEST(TeamViewerId, ParsesTheUsualSpellings) {
  // A null second value means the text must be refused. Six to twelve ASCII digits are accepted
  // after at most one leading r, with spaces, no-break spaces, hyphens and dots between them. Wide
  // spaces are trimmed at the ends, but a tab between digits or a digit of another script makes
  // the text invalid.
  const std::pair<const char*, const char*> cases[] = {
      {"r 123 456 789", "123456789"}, {"R123-456-789", "123456789"}, {"  1.234.567 ", "1234567"},
      {"123\u00a0456\u00a0789", "123456789"}, {"123456", "123456"}, {"123456789012", "123456789012"},
      {"12345", nullptr}, {"1234567890123", nullptr}, {"rr123456", nullptr}, {"r", nullptr}, {"", nullptr},
      {"123a456", nullptr}, {"123\t456\t789", nullptr}, {"\u3000r123456\u3000", "123456"}, {"١٢٣٤٥٦", nullptr},
  };
  for (auto [in, want] : cases) {
    auto got = teamviewer::parse_id(in);
    if (want) EXPECT_EQ(got, want) << in;
    else EXPECT_FALSE(got) << in << " gave " << got.value_or("");
  }
}

TEST(TeamViewerFile, RoundTripsAndReadsEveryAcceptedForm) {
  testsupport::PartnersEnv env;
  // The three entries cover the three online states: true, unknown and false. Unknown has to
  // survive the file as null, since false would claim that the device was seen offline.
  TeamViewerList list{{{.id = "123456", .name = "Büro", .group = "G", .note = "n", .online = true, .seen = 5, .at = 6},
                       {.id = "654321", .online = std::nullopt, .deleted = true},
                       {.id = "111111", .online = false}}};
  teamviewer::save_list(list);
  auto text = base::read_file(teamviewer::list_file());
  ASSERT_TRUE(text);
  // The exact text is compared, so the key order and the two-space indent are part of the format,
  // and "ü" is written as it is rather than escaped.
  EXPECT_TRUE(text->starts_with("{\n  \"entries\": [\n    {\n      \"id\": \"123456\",\n      \"name\": \"Büro\",\n"
                                "      \"group\": \"G\",\n      \"note\": \"n\",\n      \"online\": true,\n"
                                "      \"seen\": 5,\n      \"at\": 6,\n      \"deleted\": false\n    },"))
      << *text;
  EXPECT_NE(text->find("\"online\": null"), std::string::npos);
  EXPECT_EQ(teamviewer::load_list().entries, list.entries);

  // Even two byte-order marks are skipped, and unknown keys are ignored in the entry as well as at
  // the top level.
  auto bom = teamviewer::parse_list("\xEF\xBB\xBF\xEF\xBB\xBF" R"({"entries":[{"id":"1","x":[1]}],"other":1})");
  ASSERT_TRUE(bom);
  EXPECT_EQ(bom->entries, (std::vector<Entry>{{.id = "1"}}));
  // Arrays are accepted in place of objects, with values in the order of the written keys: id,
  // name, group, note, online, seen, at, deleted. A short array leaves the rest at their defaults,
  // so ["8"] is an entry with only an ID, and both forms may be mixed.
  auto positional = teamviewer::parse_list(R"([[["9","n","g","x",null,1,2,true],["8"],{"id":"7","online":false}]])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->entries, (std::vector<Entry>{{.id = "9", .name = "n", .group = "g", .note = "x", .seen = 1,
                                                      .at = 2, .deleted = true},
                                                     {.id = "8"},
                                                     {.id = "7", .online = false}}));
  EXPECT_TRUE(teamviewer::parse_list("{}") && teamviewer::parse_list("{}")->entries.empty());
}

TEST(TeamViewerFile, AnyFaultMakesAnEmptyList) {
  testsupport::PartnersEnv env;
  // The documents fail for different reasons, among them a missing or repeated key, a wrong type,
  // a number one above the 64-bit range, text after the end, and an array with nine values where
  // an entry has eight. The first has a valid entry before the bad one, and that entry must not be
  // kept either.
  for (const char* doc : {R"({"entries":[{"id":"1"},{"name":"x"}]})", R"({"entries":[{"id":"1","id":"2"}]})",
                          R"({"entries":[{"id":"1","seen":-1}]})", R"({"entries":[{"id":"1","at":1.5}]})",
                          R"({"entries":[{"id":"1","at":18446744073709551616}]})",
                          R"({"entries":[{"id":"1","name":null}]})", R"({"entries":[{"id":"1","deleted":null}]})",
                          R"({"entries":[{"id":"1","seen":"5"}]})", R"({"entries":[{"id":"1","online":"yes"}]})",
                          R"({"entries":{}})", R"({"entries":[]} x)", R"([[],1])", R"([[["1",2]]])",
                          R"([[["1","","","",null,0,0,false,9]]])", "\"text\"", "{\"entries\":[{\"id\":\"\xff\"}]}"}) {
    EXPECT_FALSE(teamviewer::parse_list(doc)) << doc;
    ASSERT_TRUE(base::write_file_atomic(teamviewer::list_file(), doc));
    EXPECT_TRUE(teamviewer::load_list().entries.empty()) << doc;
  }
  EXPECT_TRUE(teamviewer::load_list_from(env.root.path / "missing.json").entries.empty());
}

TEST(TeamViewerMerge, CountsNewAndChangedAndKeepsWhatTheImportLacks) {
  testsupport::PartnersEnv env;
  // The stored entries have the old times 1, 2 and 3, so a time of 1000 afterwards shows exactly
  // which ones the merge touched.
  TeamViewerList list{{{.id = "100000", .name = "A", .group = "G", .online = true, .seen = 50, .at = 1},
                       {.id = "200000", .name = "B", .at = 2},
                       {.id = "300000", .name = "Old", .note = "kept", .at = 3, .deleted = true}}};
  std::vector<Entry> rows = {
      {.id = "100000", .name = "", .group = "G", .online = std::nullopt, .seen = 0},  // nothing new
      {.id = "200000", .name = "B2"},                                                  // changed
      {.id = "300000", .name = "", .online = false, .seen = 70},                       // revived
      {.id = "400000", .name = "D", .online = true, .seen = 70},                       // new
  };
  // The counts are new, then changed. 400000 is new and the revived 300000 counts as new too,
  // which makes two; only 200000 is a change. 100000 brings nothing and is not counted.
  EXPECT_EQ(teamviewer::merge_entries(list, rows, 1000), (teamviewer::MergeCounts{2, 1}));
  ASSERT_EQ(list.entries.size(), 4u);
  // An empty name, an unknown online state and a seen time of 0 do not overwrite stored values,
  // and the change time stays at 1, so this import would not beat another PC's edit in an
  // exchange.
  EXPECT_EQ(list.entries[0], (Entry{.id = "100000", .name = "A", .group = "G", .online = true, .seen = 50, .at = 1}));
  EXPECT_EQ(list.entries[1], (Entry{.id = "200000", .name = "B2", .at = 1000}));
  // Reviving clears the tombstone but keeps the old name and note, because the row had nothing to
  // put in their place.
  EXPECT_EQ(list.entries[2], (Entry{.id = "300000", .name = "Old", .note = "kept", .online = false, .seen = 70, .at = 1000}));
  EXPECT_EQ(list.entries[3], (Entry{.id = "400000", .name = "D", .online = true, .seen = 70, .at = 1000}));
  EXPECT_EQ(teamviewer::load_list().entries, list.entries);

  // The same rows again change nothing but a later `seen`.
  rows[3].seen = 90;
  EXPECT_EQ(teamviewer::merge_entries(list, rows, 2000), (teamviewer::MergeCounts{0, 0}));
  // A later seen time is stored without raising the change time; otherwise repeating an import
  // would make each entry look edited.
  EXPECT_EQ(list.entries[3].at, 1000u);
  EXPECT_EQ(list.entries[3].seen, 90u);
  EXPECT_EQ(list.entries[1].at, 1000u);
  // A known online state differing from the stored one is a change.
  EXPECT_EQ(teamviewer::merge_entries(list, {{.id = "100000", .online = false}}, 3000), (teamviewer::MergeCounts{0, 1}));
}

TEST(TeamViewerDisplay, GroupThenLabelUnderFullLowerCase) {
  // The expected order follows from the groups "", "a" and "b", with "A" counted as "a". A blank
  // name is replaced by the ID, so 222 sorts by its digits ahead of the names. "Ärger" and "ärger"
  // are equal in lower case, and 1 stays before 7.
  TeamViewerList list{{{.id = "5", .name = "Zeta", .group = "b"},
                       {.id = "4", .name = "Beta", .group = "a"},
                       {.id = "3", .name = "alpha", .group = "a"},
                       {.id = "9", .name = "gone", .deleted = true},
                       {.id = "222", .name = "  ", .group = ""},
                       {.id = "1", .name = "Ärger", .group = ""},
                       {.id = "7", .name = "ärger", .group = ""},
                       {.id = "8", .name = "İx", .group = "A"}}};
  std::vector<std::string> ids;
  for (const auto& e : teamviewer::visible_entries(list)) ids.push_back(e.id);
  // "İ" lower-cases fully to "i" and a combining dot, so it sorts after "beta" but before any later letter.
  EXPECT_EQ(ids, (std::vector<std::string>{"222", "1", "7", "3", "4", "8", "5"}));
}

}  // namespace
