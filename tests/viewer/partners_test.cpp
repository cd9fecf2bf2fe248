// partners.json as the session window books into it.
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "contacts/partners/partners.hpp"
#include "tests/support/env.hpp"

namespace {

TEST(Partners, SaveLoadAndUpsert) {
  testsupport::TempDir dir{"od-partners"};
  partners::Book b;
  // upsert returns the entry itself, so values can be set on it directly; the second call finds
  // the same ID and raises seconds from 7 to 10.
  partners::upsert(b, "123", 50).seconds = 7;
  partners::upsert(b, "123", 60).seconds += 3;
  b.entries[0].deleted = true;
  // Booking a deleted partner again brings its entry back with the new time, instead of adding a
  // second one.
  partners::upsert(b, "123", 70);
  ASSERT_EQ(b.entries.size(), 1u);
  EXPECT_FALSE(b.entries[0].deleted);
  EXPECT_EQ(b.entries[0].at, 70u);
  partners::save_to(b, dir.path);
  auto text = base::read_file(dir.path / "partners.json");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n  \"version\": 0,\n  \"entries\": [\n    {\n      \"id\": \"123\",\n"));
  EXPECT_NE(text->find("\"secret\": null"), std::string::npos);
  auto again = partners::load_from(dir.path);
  ASSERT_EQ(again.entries.size(), 1u);
  EXPECT_EQ(again.entries[0], b.entries[0]);
  // An empty list never replaces records; the backup is used when the file is damaged.
  partners::save_to(partners::Book{}, dir.path);
  EXPECT_EQ(partners::load_from(dir.path).entries.size(), 1u);
  partners::save_to(b, dir.path);
  ASSERT_TRUE(base::write_file_atomic(dir.path / "partners.json", "{broken"));
  // The file no longer parses, so this record comes from the backup.
  EXPECT_EQ(partners::load_from(dir.path).entries.size(), 1u);
}

TEST(Partners, UnreadableDocuments) {
  // In turn: no ID, the same key twice, a negative count, a fraction for seconds, null as a name,
  // and text after the end. One bad entry makes the whole document unreadable.
  for (const char* doc : {R"({"entries":[{"name":"x"}]})", R"({"entries":[{"id":"1","id":"2"}]})",
                          R"({"entries":[{"id":"1","count":-1}]})", R"({"entries":[{"id":"1","seconds":1.5}]})",
                          R"({"entries":[{"id":"1","name":null}]})", R"({"version":1} x)"})
    EXPECT_FALSE(partners::parse_book(doc)) << doc;
  // A null secret, an unknown key and a version after the entries are all accepted.
  auto ok = partners::parse_book(R"({"entries":[{"id":"1","secret":null,"other":[1]}],"version":3})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->version, 3u);
}

}  // namespace
