// partners.json: reading, the backup, writing, and the list operations.
// Records are written with designated initializers that leave the other fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "contacts/partners/partners.hpp"
#include "contacts/partners/sync_device.hpp"
#include "tests/contacts/partners_env.hpp"

namespace {

using partners::Book;
using partners::Partner;

// Drives the partner-list functions against real files and in-memory lists. The file tests save a
// Book to a temporary folder, compare the bytes on disk and load them again, so text and records
// are both pinned. The list tests apply operations in sequence, each step building on the state
// left by the one before, and often compare whole records so that an unexpected change in another
// field shows up too. Times passed in are offsets from one fixed instant, which keeps the age
// rules independent of the clock.
constexpr uint64_t kNow = 1'800'000'000;

// A file that cannot be read becomes the text <missing>, so a comparison with literal content
// fails with a readable message.
std::string read(const std::filesystem::path& p) { return base::read_file(p).value_or("<missing>"); }

TEST(PartnerFile, IsWrittenInItsExactFormat) {
  testsupport::TempDir dir{"od-pbook"};
  Book b;
  b.version = 2;
  b.entries = {{.id = "123456789", .name = "Büro", .last = 5, .count = 2, .seconds = 9, .favorite = true,
                .group = "G", .note = "N", .at = 7},
               {.id = "9", .secret = "abcd", .deleted = true}};
  partners::save_to(b, dir.path);
  // Pins key order, two-space indentation and the missing final newline. Fields at their defaults
  // are written too, and an absent secret is null, which keeps it distinct from an empty string.
  EXPECT_EQ(read(dir.path / "partners.json"),
            "{\n  \"version\": 2,\n  \"entries\": [\n    {\n      \"id\": \"123456789\",\n      \"name\": \"Büro\",\n"
            "      \"last\": 5,\n      \"count\": 2,\n      \"seconds\": 9,\n      \"favorite\": true,\n"
            "      \"secret\": null,\n      \"group\": \"G\",\n      \"note\": \"N\",\n      \"at\": 7,\n"
            "      \"deleted\": false\n    },\n    {\n      \"id\": \"9\",\n      \"name\": \"\",\n      \"last\": 0,\n"
            "      \"count\": 0,\n      \"seconds\": 0,\n      \"favorite\": false,\n      \"secret\": \"abcd\",\n"
            "      \"group\": \"\",\n      \"note\": \"\",\n      \"at\": 0,\n      \"deleted\": true\n    }\n  ]\n}");
  auto back = partners::load_from(dir.path);
  EXPECT_EQ(back.version, 2u);
  EXPECT_EQ(back.entries, b.entries);

  // An empty list is written when the folder holds no file yet, with the array closed on one line.
  testsupport::TempDir empty{"od-pbook"};
  partners::save_to(Book{}, empty.path);
  EXPECT_EQ(read(empty.path / "partners.json"), "{\n  \"version\": 0,\n  \"entries\": []\n}");
}

TEST(PartnerFile, TheBackupHoldsThePreviousFileAndEmptyListsNeverReplaceRecords) {
  testsupport::TempDir dir{"od-pbook"};
  Book one;
  one.entries = {{.id = "1"}};
  partners::save_to(one, dir.path);
  std::string first = read(dir.path / "partners.json");
  // The first save finds no earlier file, so there is nothing to back up.
  EXPECT_FALSE(std::filesystem::exists(dir.path / "partners.bak.json"));
  Book two = one;
  two.entries.push_back({.id = "2"});
  partners::save_to(two, dir.path);
  EXPECT_EQ(read(dir.path / "partners.bak.json"), first);
  std::string second = read(dir.path / "partners.json");

  // The refused save must leave both files alone. If it rotated the backup before refusing, the
  // one-record text would be lost and both files would hold the same two records.
  partners::save_to(Book{}, dir.path);
  EXPECT_EQ(read(dir.path / "partners.json"), second);
  EXPECT_EQ(read(dir.path / "partners.bak.json"), first);
  // Also proves that neither the writes nor the refusal leave a temporary file behind.
  for (const auto& e : std::filesystem::directory_iterator(dir.path))
    EXPECT_TRUE(e.path().filename() == "partners.json" || e.path().filename() == "partners.bak.json") << e.path();
}

TEST(PartnerFile, LoadFallsBackToTheBackupThenToAnEmptyList) {
  const std::string with_one = R"({"version":4,"entries":[{"id":"7"}]})";
  const std::string empty_v5 = R"({"version":5,"entries":[]})";
  // The version tells which file won: 4 is the text with one record, 5 and 9 are empty lists. A
  // single record without an id rejects the whole main file; dropping just that record would also
  // give one entry, but with version 0. An empty main file yields to a backup with records, yet
  // keeps its own version 5 when the backup is empty too.
  struct Case {
    const char* what;
    // No value means that the file is not created at all.
    std::optional<std::string> main, bak;
    size_t entries;
    uint32_t version;
  } cases[] = {
      {"good file", with_one, std::nullopt, 1, 4},
      {"a record without id", R"({"entries":[{"id":"1"},{"name":"x"}]})", with_one, 1, 4},
      {"byte-order mark", "\xEF\xBB\xBF" + with_one, with_one, 1, 4},
      {"trailing text", with_one + " x", with_one, 1, 4},
      {"empty file, backup with records", empty_v5, with_one, 1, 4},
      {"empty file, empty backup", empty_v5, R"({"version":9,"entries":[]})", 0, 5},
      {"both broken", "{", "[]", 0, 0},
      {"nothing", std::nullopt, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case keeps one case's backup from rescuing the next.
    testsupport::TempDir dir{"od-pbook"};
    if (c.main) {
      ASSERT_TRUE(base::write_file_atomic(dir.path / "partners.json", *c.main));
    }
    if (c.bak) {
      ASSERT_TRUE(base::write_file_atomic(dir.path / "partners.bak.json", *c.bak));
    }
    Book b = partners::load_from(dir.path);
    EXPECT_EQ(b.entries.size(), c.entries) << c.what;
    EXPECT_EQ(b.version, c.version) << c.what;
    if (c.main) {
      EXPECT_EQ(read(dir.path / "partners.json"), *c.main) << c.what << ": load never writes";
    }
  }
}

TEST(PartnerList, RecordingRevivesTombstonesAndHandlesTheSavedPassword) {
  testsupport::PartnersEnv env;
  Book b;
  b.entries = {{.id = "5", .name = "Alt", .count = 3, .secret = "x", .group = "G", .note = "N", .at = 1, .deleted = true}};
  // Reviving reuses the stored record: name, count, secret, group and note survive, only the
  // deleted flag is cleared and the change time moves to kNow.
  Partner& p = partners::upsert(b, "5", kNow);
  // The returned reference is the stored record itself, not a copy.
  EXPECT_EQ(&p, &b.entries[0]);
  EXPECT_EQ(p, (Partner{.id = "5", .name = "Alt", .count = 3, .secret = "x", .group = "G", .note = "N", .at = kNow}));

  // Counts on from the revived record, 3 + 1 = 4.
  partners::book_connection(b, "5", "geheim", true, kNow + 1);
  EXPECT_EQ(b.entries[0].count, 4u);
  EXPECT_EQ(b.entries[0].last, kNow + 1);
  EXPECT_EQ(partners::saved_password(b, "5"), "geheim");
  // An empty password with remember keeps the saved one; no remember forgets it.
  partners::book_connection(b, "5", "", true, kNow + 2);
  EXPECT_EQ(partners::saved_password(b, "5"), "geheim");
  // The password given here is not stored either, because remember is false.
  partners::book_connection(b, "5", "neu", false, kNow + 3);
  EXPECT_FALSE(b.entries[0].secret);
  // An unknown ID gets a new record with a count of 1, its last and change times both set to the
  // time of the connection.
  partners::book_connection(b, "6", "", false, kNow + 4);
  ASSERT_EQ(b.entries.size(), 2u);
  EXPECT_EQ(b.entries[1], (Partner{.id = "6", .last = kNow + 4, .count = 1, .at = kNow + 4}));

  // Look-ups skip tombstones; a second record of one ID is never created.
  partners::set_secret(b, "6", "pw6");
  // Setting the flag by hand leaves the secret in place, so the revival below can show that it is
  // still there.
  b.entries[1].deleted = true;
  EXPECT_EQ(partners::find(b.entries, "6"), nullptr);
  EXPECT_FALSE(partners::saved_password(b, "6"));
  // Naming a tombstone revives it. The trim covers the ideographic space U+3000 as well as ASCII
  // blanks.
  partners::set_name(b, "6", "  Laptop \u3000");
  EXPECT_EQ(b.entries.size(), 2u);
  EXPECT_EQ(b.entries[1].name, "Laptop");
  EXPECT_EQ(partners::saved_password(b, "6"), "pw6");
  // Nothing here calls save, so this equality shows that set_name has already written the book to
  // the configuration folder.
  EXPECT_EQ(partners::load().entries, b.entries);

  partners::record_connection(b, "7", "pw7", true);
  auto saved = partners::load();
  EXPECT_EQ(partners::saved_password(saved, "7"), "pw7");
}

TEST(PartnerList, PruningAgesOutTombstonesAndCapsTheList) {
  Book b;
  // The limit is inclusive: a tombstone of exactly kTombstoneAge goes, one a single unit younger
  // stays. The live record is far older than both and stays, since age counts for tombstones only.
  b.entries = {{.id = "old", .at = kNow - partners::kTombstoneAge, .deleted = true},
               {.id = "young", .at = kNow - partners::kTombstoneAge + 1, .deleted = true},
               {.id = "live", .at = 1}};
  partners::prune_tombstones(b, kNow);
  ASSERT_EQ(b.entries.size(), 2u);
  EXPECT_EQ(b.entries[0].id, "young");
  EXPECT_EQ(b.entries[1].id, "live");

  // 201 live records: favourites first, then the latest; ties keep their order.
  b.entries.clear();
  // The times repeat from 0 to 9, so 20 records share the latest value, 9, and their order shows
  // whether the sort is stable.
  for (int i = 0; i < 201; ++i) b.entries.push_back({.id = std::to_string(i), .last = uint64_t(i % 10)});
  b.entries[200].favorite = true;
  // This tombstone has age zero, so the age rule alone would keep it; it has to go when the list
  // is cut to its cap.
  b.entries[0].deleted = true;
  b.entries[0].at = kNow;
  partners::prune_tombstones(b, kNow);
  ASSERT_EQ(b.entries.size(), partners::kMaxPartners);
  // Record 200 has last = 200 % 10 = 0 and leads only as a favourite. Records 9 and 19 tie on 9
  // and keep their stored order.
  EXPECT_EQ(b.entries[0].id, "200");
  EXPECT_EQ(b.entries[1].id, "9");
  EXPECT_EQ(b.entries[2].id, "19");
  for (const auto& p : b.entries) EXPECT_FALSE(p.deleted);
}

TEST(PartnerList, LiveEntriesSortFavouritesThenRecentKeepingStoredOrder) {
  std::vector<Partner> e = {{.id = "a"}, {.id = "b", .last = 5}, {.id = "c", .favorite = true},
                            {.id = "d", .last = 5, .deleted = true}, {.id = "e"}, {.id = "f", .last = 5}};
  std::vector<std::string> ids;
  for (const auto& p : partners::live_entries(e)) ids.push_back(p.id);
  // c leads as favourite despite last 0, b and f tie on 5, a and e tie on 0; d would tie on 5 but
  // is deleted.
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "b", "f", "a", "e"}));
}

TEST(SyncDevices, KeepTombstonesFillAtAndCarryNoSecret) {
  std::vector<Partner> e = {{.id = "1", .name = "n", .last = 1700000000, .secret = "sealed"},
                            {.id = "2", .at = 0, .deleted = true},
                            {.id = "3", .last = 4, .count = 2, .seconds = 3, .favorite = true, .group = "g",
                             .note = "x", .at = 9}};
  auto d = partners::to_sync_devices(e);
  ASSERT_EQ(d.size(), 3u);
  // Without a change time, the last connection's time takes its place.
  EXPECT_EQ(d[0], (partners::SyncDevice{.id = "1", .name = "n", .last = 1700000000, .at = 1700000000}));
  // With both times at 0 there is nothing to fill in, so the tombstone is passed on with 0.
  EXPECT_EQ(d[1], (partners::SyncDevice{.id = "2", .at = 0, .deleted = true}));
  // A change time that is set wins, even though the last connection differs: 9 stays, not 4.
  EXPECT_EQ(d[2], (partners::SyncDevice{.id = "3", .group = "g", .note = "x", .favorite = true, .last = 4, .count = 2,
                                        .seconds = 3, .at = 9}));
  EXPECT_TRUE(partners::to_sync_devices({}).empty());
}

}  // namespace
