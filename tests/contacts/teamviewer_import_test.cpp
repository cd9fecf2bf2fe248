// Device-list files: encoding, separators, quotes, headers and the import's messages.
// Records are written with designated initializers that leave the other fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "contacts/partners/teamviewer_import.hpp"
#include "tests/contacts/partners_env.hpp"

namespace {

using teamviewer::Entry;
using Records = std::vector<std::vector<std::string>>;

// Checks how device-list files become entries and how an import reports its result. The bytes are
// decoded, the first line picks the separator, records are split with regard to quotes, and the
// columns are found by header or, failing that, by content. import_file then merges the rows into
// the panel and saves the list, or leaves both alone and sets a message. One fixed time is passed
// in throughout, so the expected change times can be written out.
constexpr uint64_t kNow = 1'700'000'000;

std::vector<Entry> rows(std::string_view bytes) { return teamviewer::read_device_list(bytes, kNow).entries; }

// The character seen most often in the first line wins, not counting quoted text. On a tie, tab
// goes before comma and comma before semicolon: "a,b;c" has one of each and gives a comma, and a
// line with none of them gives a tab.
TEST(DeviceListFile, SeparatorsAndTheirTieRules) {
  const std::pair<const char*, char> cases[] = {
      {"a,b;c", ','},   {"a;b;c,d", ';'},  {"a\tb\tc,d,e", '\t'}, {"a\tb,c,d", ','},
      {"", '\t'},       {"abc", '\t'},     {"\"a;b;c\",d", ','},   {"a,b\n;;;;", ','},
      {"a;b\r\n", ';'},
  };
  for (auto [line, want] : cases) EXPECT_EQ(teamviewer::choose_separator(line), want) << line;
}

TEST(DeviceListFile, QuotesHoldSeparatorsQuotesAndLineEnds) {
  // The blank line and the record of two empty fields are left out, a doubled quote yields one
  // quote, and a quote still open at the end of the input keeps the text read so far.
  EXPECT_EQ(teamviewer::split_records("a,\"b,c\",\"say \"\"hi\"\"\"\r\n\"multi\nline\",x\n \t \n,\nlast,\"open", ','),
            (Records{{"a", "b,c", "say \"hi\""}, {"multi\nline", "x"}, {"last", "open"}}));
  // Text after a closing quote is joined to the field instead of starting a new one.
  EXPECT_EQ(teamviewer::split_records("\"ab\"c,d", ','), (Records{{"abc", "d"}}));
  EXPECT_EQ(teamviewer::split_records("x\"", ','), (Records{{"x"}}));
}

TEST(DeviceListFile, HeadersEncodingsAndLimits) {
  // UTF-8 with a byte-order mark, semicolons.
  auto a = rows("\xEF\xBB\xBFTeamViewer ID;Name;Gruppe\n r 123 456 789 ;Büro;Haus\n12345;kurz;x\n");
  EXPECT_EQ(a, (std::vector<Entry>{{.id = "123456789", .name = "Büro", .group = "Haus", .at = kNow}}));
  // Latin-1: "Gerätename" survives and names the column.
  auto b = rows("ID\tGer\xe4tename\tStatus\n111111\tK\xfc" "che\tOnline\n222222\tB\tBusy\n");
  EXPECT_EQ(b, (std::vector<Entry>{{.id = "111111", .name = "Küche", .online = true, .seen = kNow, .at = kNow},
                                   {.id = "222222", .name = "B", .at = kNow}}));
  // An earlier alias wins even further right; limits in characters; the last duplicate wins.
  std::string long_name(90, 'n'), long_note(510, 'y');
  auto c = rows("Name,Notes,Alias,Remote-Control-ID,Online State\n"
                "n1,note,alias1,333333,no\n"
                "n2," + long_note + "," + long_name + ",444444,1\n"
                "n3,,alias3,333 333,\n");
  // 333333 appears twice, and the later row replaces the earlier one completely, including its
  // place: it comes after 444444 and the "no" of the first row is gone.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].id, "444444");
  EXPECT_EQ(c[0].name, std::string(80, 'n'));
  EXPECT_EQ(c[0].note, std::string(500, 'y'));
  EXPECT_EQ(c[0].online, true);
  EXPECT_EQ(c[1], (Entry{.id = "333333", .name = "alias3", .at = kNow}));
  EXPECT_EQ(teamviewer::header_key("  Gerät-Name (1) "), "gerätname1");
}

TEST(DeviceListFile, WithoutHeaderTheIdColumnIsFoundByContent) {
  auto a = rows("PC eins,123456789,x\n ,987654321,y\nkein,abc,z\n");
  // The first row already has an ID in the second column, so it counts as data. The row with "abc"
  // has no ID and is skipped.
  EXPECT_EQ(a, (std::vector<Entry>{{.id = "123456789", .name = "PC eins", .at = kNow},
                                   {.id = "987654321", .name = "", .at = kNow}}));
  // A first row whose cell is no ID is a header; the names come from the first other column with text.
  auto b = rows("Rechner,Nummer\n,111111\nLaptop,222222\n");
  EXPECT_EQ(b, (std::vector<Entry>{{.id = "111111", .at = kNow}, {.id = "222222", .name = "Laptop", .at = kNow}}));
}

TEST(DeviceListImport, FiveOutcomesAndTheListUntouchedOnFailure) {
  testsupport::PartnersEnv env;
  teamviewer::TeamViewerPanel panel;
  panel.entries = {{.id = "555555", .name = "keep", .online = true, .seen = 3, .at = 4}};
  // Both flags start as true because a successful import clears them, so a failure that touched
  // them would show.
  panel.import_open = panel.account_synced = true;
  const auto before = panel.entries;
  auto file = env.root.path / "list.csv";
  const std::pair<const char*, const char*> failures[] = {
      {" \n\t\n", "Die Datei ist leer."},
      {"Name,Ort\nA,B\n", "Keine Spalte mit TeamViewer-IDs gefunden (Überschrift z. B. \"TeamViewer ID\")."},
      {"ID,Name\n12345,A\nabc,B\n", "In der Datei steht keine gültige TeamViewer-ID."},
  };
  for (auto [content, message] : failures) {
    ASSERT_TRUE(base::write_file_atomic(file, content));
    teamviewer::import_file(panel, file, kNow);
    EXPECT_EQ(panel.message, message);
    EXPECT_EQ(panel.entries, before);
    EXPECT_TRUE(panel.import_open && panel.account_synced);
  }
  // None of the failures so far may have written a list file.
  EXPECT_FALSE(std::filesystem::exists(teamviewer::list_file()));
  teamviewer::import_file(panel, env.root.path / "missing.csv", kNow);
  EXPECT_TRUE(panel.message.starts_with("Datei nicht lesbar: ")) << panel.message;

  // Three data rows name two IDs, and the last 666666 counts, so the message below speaks of two
  // entries read.
  ASSERT_TRUE(base::write_file_atomic(file, "ID,Name,Status\n555555,,busy\n666666,Neu,\n666666,Neuer,\n"));
  teamviewer::import_file(panel, file, kNow);
  EXPECT_EQ(panel.message, "2 Einträge gelesen: 1 neu, 0 geändert.");
  EXPECT_FALSE(panel.import_open || panel.account_synced);
  ASSERT_EQ(panel.entries.size(), 2u);
  EXPECT_EQ(panel.entries[0], before[0]) << "a busy state and an empty name keep what was stored";
  EXPECT_EQ(panel.entries[1].name, "Neuer");
  EXPECT_EQ(teamviewer::load_list().entries, panel.entries);
}

}  // namespace
