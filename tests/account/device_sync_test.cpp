// The device list's JSON forms, the strict answer reader and the merge into the
// partner list.
#include "account/device_sync.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace {

using account::SyncDevice;
using partners::Partner;

// Each string in the table breaks one rule: a key given twice, at the top or inside a device; a
// number that is negative, fractional, quoted or past 32 bits; an id that is absent or not a
// string; a value of the wrong type; text after the object; or no object at all.
TEST(SyncReply, MalformedAnswersAreRefused) {
  const char* bad[] = {
      R"({"rev":1,"rev":2})",
      R"({"devices":[{"id":"1","name":"a","name":"b"}]})",
      R"({"rev":-1})",
      R"({"rev":1.5})",
      R"({"rev":"1"})",
      R"({"devices":[{"id":"1","count":4294967296}]})",
      R"({"devices":[{"name":"x"}]})",
      R"({"devices":[{"id":7}]})",
      R"({"devices":[{"id":"1","favorite":1}]})",
      R"({"devices":{}})",
      R"({"error":null})",
      R"({"rev":1} {})",
      R"({} x)",
      "   ",
      "[]",
  };
  for (const char* b : bad) EXPECT_FALSE(account::parse_sync_reply(b)) << b;

  // The good answer sits right at the limits. Its count of 4294967295 is 2^32 - 1, one below the
  // refused 4294967296, and its at fills all 64 bits. The leading blank and the unknown key "x"
  // are tolerated.
  auto ok = account::parse_sync_reply(
      R"( {"username":"ilse","rev":3,"x":[1],"devices":[{"id":"1","count":4294967295,"at":18446744073709551615},{"id":"2"}]} )");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->username, "ilse");
  EXPECT_EQ(ok->rev, 3u);
  ASSERT_EQ(ok->devices.size(), 2u);
  EXPECT_EQ(ok->devices[0].count, 4294967295u);
  EXPECT_EQ(ok->devices[0].at, UINT64_MAX);
  // A device that gives only its id equals one whose other fields keep their defaults.
  EXPECT_EQ(ok->devices[1], SyncDevice{.id = "2"});
}

// The partner has a secret, yet the expected text has no key for it. The comparison is byte for
// byte, so reordering the keys breaks the test too.
TEST(SyncBody, WritesEveryDeviceWithItsKeysInOrderAndWithoutPasswords) {
  partners::Book book;
  Partner p{.id = "123456789", .name = "Büro", .last = 5, .count = 2, .seconds = 9, .favorite = true,
            .secret = "sealed", .group = "G", .note = "N", .at = 7, .deleted = false};
  book.entries = {p};
  EXPECT_EQ(account::sync_body(account::to_sync_devices(book)),
            R"({"devices":[{"id":"123456789","name":"Büro","group":"G","note":"N","favorite":true,"last":5,)"
            R"("count":2,"seconds":9,"at":7,"deleted":false}]})");
  EXPECT_EQ(account::sync_body({}), R"({"devices":[]})");
}

TEST(DeviceMerge, NewerChangesWinAndCountersOnlyGrow) {
  Partner local{.id = "1", .name = "alt", .last = 50, .count = 9, .seconds = 100, .favorite = false,
                .secret = "s", .group = "g", .note = "n", .at = 100};
  struct Case {
    const char* what;
    Partner before;
    std::vector<SyncDevice> devices;
    bool changed;
    std::vector<Partner> after;
  };
  // The incoming device has count 3 and seconds 5, below the local 9 and 100, so those two stay.
  // Its last of 60 beats 50, and the other fields follow the newer side.
  Partner newer = local;
  newer.name = "neu", newer.group = "G2", newer.note = "N2", newer.favorite = true, newer.at = 101;
  newer.count = 9, newer.last = 60, newer.seconds = 100;
  // The incoming tombstone leaves group and note empty, so both are blanked, while last, count and
  // seconds keep their higher local values.
  Partner gone = local;
  gone.at = 200, gone.deleted = true, gone.secret.reset(), gone.group = "", gone.note = "";
  // With at 0 the entry is dated by last, here 300, so a device changed at 299 counts as older and
  // loses.
  Partner by_last = local;
  by_last.at = 0, by_last.last = 300;
  Case cases[] = {
      {"same time", local, {{.id = "1", .name = "neu", .count = 99, .at = 100}}, false, {local}},
      {"older", local, {{.id = "1", .name = "neu", .at = 99}}, false, {local}},
      {"one second newer", local,
       {{.id = "1", .name = "neu", .group = "G2", .note = "N2", .favorite = true, .last = 60, .count = 3, .seconds = 5,
         .at = 101}},
       true, {newer}},
      {"deleted newer drops the password", local, {{.id = "1", .name = "alt", .at = 200, .deleted = true}}, true, {gone}},
      {"at 0 uses last", by_last, {{.id = "1", .name = "x", .at = 299}}, false, {by_last}},
      {"empty id skipped", local, {{.id = "", .name = "x", .at = 999}}, false, {local}},
  };
  for (const auto& c : cases) {
    partners::Book b;
    b.entries = {c.before};
    EXPECT_EQ(account::merge_devices(b, c.devices), c.changed) << c.what;
    // The password of a partner that is not deleted stays, whatever else changes.
    auto want = c.after;
    if (std::string(c.what) == "one second newer") want[0].secret = "s";
    EXPECT_EQ(b.entries, want) << c.what;
  }

  partners::Book b;
  // Both twins share one id within a single list. The second is newer and gives the name, but its
  // count of 1 cannot lower the 2 that the first brought.
  std::vector<SyncDevice> twins = {{.id = "9", .name = "first", .count = 2, .at = 10},
                                   {.id = "9", .name = "second", .count = 1, .at = 11}};
  EXPECT_TRUE(account::merge_devices(b, twins));
  ASSERT_EQ(b.entries.size(), 1u);
  EXPECT_EQ(b.entries[0].name, "second");
  EXPECT_EQ(b.entries[0].count, 2u);
  EXPECT_FALSE(b.entries[0].secret);
}

TEST(DeviceMerge, PruningDropsOldTombstonesAndKeepsTheLiveOnesUnderTheCap) {
  const uint64_t now = 10'000'000;
  partners::Book b;
  // The age limit is inclusive: a tombstone exactly kTombstoneAge old goes, one unit younger
  // stays. The live entry is far older than both and stays, because age only counts against
  // deleted entries.
  b.entries = {{.id = "old", .at = now - account::kTombstoneAge, .deleted = true},
               {.id = "young", .at = now - account::kTombstoneAge + 1, .deleted = true},
               {.id = "live", .at = 1}};
  account::prune_tombstones(b, now);
  ASSERT_EQ(b.entries.size(), 2u);
  EXPECT_EQ(b.entries[0].id, "young");

  b.entries.clear();
  // Even numbers are deleted, which makes 125 tombstones and 125 live entries, mixed in age. All
  // 125 live ones must remain afterwards, so the cap may only be met by dropping tombstones.
  for (int i = 0; i < 250; ++i) b.entries.push_back({.id = std::to_string(i), .at = uint64_t(now - 10 - i), .deleted = i % 2 == 0});
  account::prune_tombstones(b, now);
  ASSERT_EQ(b.entries.size(), account::kMaxPartners);
  int live = 0;
  for (const auto& p : b.entries) live += !p.deleted;
  EXPECT_EQ(live, 125);
}

}  // namespace
