/*
 * Checks the saved password list against a real `passwords.json` in a temporary config folder. The
 * tests either save entries and inspect the file, or write raw JSON and look at what loading
 * returns and what it does to the file. Loading is not purely a read: plain passwords get sealed
 * in place, while other inputs must leave the file byte for byte as it was, so many tests compare
 * its text before and after. The mask shown in place of a password is checked without any file.
 */
#include "app/password_list.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "security/sealed_text.hpp"
#include "tests/app/rest7_env.hpp"

namespace {

using apptest::HostFolders;
namespace fs = std::filesystem;
using main::PasswordEntry;
using nlohmann::json;

// `file` is built from `f`, so `f` has to stay declared first. The helpers bypass the code under
// test, which lets a test write entries that saving would never produce.
struct PasswordList : ::testing::Test {
  HostFolders f;
  fs::path file = f.cfg / "passwords.json";

  json file_json() const { return json::parse(HostFolders::read(file)); }
  static json entry(const std::string& label, const std::string& pw) { return {{"label", label}, {"pw", pw}}; }
  void write_json(const json& j) const { HostFolders::write(file, j.dump(2)); }
};

TEST_F(PasswordList, SavedListIsSealedPrivateAndLoadsBack) {
  std::vector<PasswordEntry> list = {{"Anna", "geheim-anna-1"}, {"", "zweites-pw"}, {"Büro ü", "drittes-pw-3"}};
  ASSERT_TRUE(main::save_password_list(list));
  EXPECT_EQ(HostFolders::mode(file), apptest::kOwnerRw);
  std::string text = HostFolders::read(file);
  EXPECT_EQ(text.find("geheim-anna-1"), std::string::npos);
  // Pins the indentation and the key order as well as the sealed prefix, so a change of the
  // written layout fails here even if it still loads.
  EXPECT_NE(text.find("\n  {\n    \"label\": \"Anna\",\n    \"pw\": \"vn"), std::string::npos) << text;
  for (const auto& e : file_json()) EXPECT_TRUE(crypto::is_sealed_host_text(e["pw"].get<std::string>()));
  EXPECT_EQ(main::load_password_list(), list);
}

// The limit is applied before empty passwords are dropped. Of 13 entries the first ten are `leer`
// and #0 to #8; `leer` then falls out and nine remain, so #9 does not move up.
TEST_F(PasswordList, SaveKeepsTenAndDropsEmptyPasswords) {
  std::vector<PasswordEntry> list;
  list.push_back({"leer", ""});
  for (int i = 0; i < 12; ++i) list.push_back({"#" + std::to_string(i), "passwort-" + std::to_string(i)});
  ASSERT_TRUE(main::save_password_list(list));
  auto loaded = main::load_password_list();
  ASSERT_EQ(loaded.size(), 9u);  // the first ten entries, one of them without a password
  EXPECT_EQ(loaded.front().label, "#0");
  EXPECT_EQ(loaded.back().label, "#8");
}

TEST_F(PasswordList, TwelveEntriesLoadTenAndTheFileKeepsAllUntilSaved) {
  json arr = json::array();
  for (int i = 0; i < 12; ++i) arr.push_back(entry("p" + std::to_string(i), crypto::seal_host_password("pw-" + std::to_string(i))));
  write_json(arr);
  std::string before = HostFolders::read(file);
  auto loaded = main::load_password_list();
  ASSERT_EQ(loaded.size(), 10u);
  EXPECT_EQ(loaded[9].pw, "pw-9");
  // With sealed entries only, loading has nothing to rewrite, and the two entries it does not
  // return stay in the file. They are lost only when the loaded ten are saved.
  EXPECT_EQ(HostFolders::read(file), before);
  ASSERT_TRUE(main::save_password_list(loaded));
  EXPECT_EQ(file_json().size(), 10u);
}

TEST_F(PasswordList, PlainEntriesAreSealedInTheFileOnLoad) {
  json arr = json::array({entry("a", crypto::seal_host_password("sealed-one")), entry("b", "plain-two"),
                          {{"label", "c"}, {"pw", "plain-three"}, {"note", "kept"}}});
  write_json(arr);
  auto loaded = main::load_password_list();
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded[1].pw, "plain-two");
  std::string text = HostFolders::read(file);
  EXPECT_EQ(text.find("plain-two"), std::string::npos);
  EXPECT_EQ(text.find("plain-three"), std::string::npos);
  EXPECT_EQ(HostFolders::mode(file), apptest::kOwnerRw);
  json j = file_json();
  for (const auto& e : j) EXPECT_TRUE(crypto::is_sealed_host_text(e["pw"].get<std::string>()));
  // The unknown key survives, so sealing on load has to change `pw` inside the parsed JSON.
  // Rebuilding the file from label and password would drop it.
  EXPECT_EQ(j[2]["note"], "kept");
  EXPECT_EQ(main::load_password_list(), loaded);  // the plain password still works
}

TEST_F(PasswordList, PlainEntryBeyondTheTenthIsSealedAndKept) {
  json arr = json::array();
  for (int i = 0; i < 10; ++i) arr.push_back(entry("p", crypto::seal_host_password("pw-" + std::to_string(i))));
  // A plain entry among the first ten as well as one after them: both need sealing, though only
  // the first is returned.
  arr[0]["pw"] = "plain-first";
  arr.push_back(entry("elfter", "plain-eleventh"));
  write_json(arr);
  EXPECT_EQ(main::load_password_list().size(), 10u);
  json j = file_json();
  ASSERT_EQ(j.size(), 11u);
  // Index 10 is the eleventh element, which the returned list does not contain; opening it shows
  // that its password was sealed and not just replaced.
  EXPECT_EQ(crypto::open_host_password(j[10]["pw"].get<std::string>()), "plain-eleventh");
  EXPECT_TRUE(crypto::is_sealed_host_text(j[10]["pw"].get<std::string>()));
}

// One password that cannot be opened holds back the rewrite of the whole file. The two plain
// entries are still returned, but unlike in the tests above they stay plain on disk.
TEST_F(PasswordList, EntryFromAnotherPcIsSkippedAndTheFileLeftAlone) {
  // Sealed under a key this PC does not have.
  std::string foreign = "vnk1:" + std::string(80, 'a');
  json arr = json::array({entry("plain", "plain-pass-1"), entry("fremd", foreign), entry("zwei", "plain-pass-2"),
                          entry("alt", "vnmk1:00ff")});
  write_json(arr);
  std::string before = HostFolders::read(file);
  auto loaded = main::load_password_list();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].pw, "plain-pass-1");
  EXPECT_EQ(loaded[1].pw, "plain-pass-2");
  EXPECT_EQ(HostFolders::read(file), before);
}

// Covers an empty password, a missing one, a number in its place, and elements that are no
// objects. A label of the wrong type does not cost the entry: 5 becomes an empty label and the
// password is kept.
TEST_F(PasswordList, ElementsWithoutAPasswordAreSkipped) {
  json arr = json::array({entry("leer", ""), {{"label", "ohne"}}, {{"pw", 17}}, "text", nullptr,
                          {{"label", 5}, {"pw", crypto::seal_host_password("gutes-pw")}}});
  write_json(arr);
  std::string before = HostFolders::read(file);
  auto loaded = main::load_password_list();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].label, "");
  EXPECT_EQ(loaded[0].pw, "gutes-pw");
  EXPECT_EQ(HostFolders::read(file), before);
}

TEST_F(PasswordList, LabelsAreCleanedAndCut) {
  std::string label = "Anfang\t" + std::string(59, 'x') + "\xC2\x85";  // 60 visible characters, a tab, a C1 control
  write_json(json::array({entry(label, crypto::seal_host_password("pw-label"))}));
  auto loaded = main::load_password_list();
  ASSERT_EQ(loaded.size(), 1u);
  // Control characters go first and the cut to 40 characters follows: `Anfang` takes 6 and leaves
  // room for 34 of the x.
  EXPECT_EQ(loaded[0].label, "Anfang" + std::string(34, 'x'));
  EXPECT_EQ(main::clean_password_label("\x7f" "Ä\x01" "ö"), "Äö");
  // The cut counts characters and not bytes. The ü is number 41 and goes as a whole, leaving no
  // half of its two-byte UTF-8 form.
  EXPECT_EQ(main::clean_password_label(std::string(40, 'y') + "ü"), std::string(40, 'y'));
}

// Each text fails in its own way: no JSON, an object instead of an array, invalid UTF-8, a missing
// bracket, nothing at all, and null. The file must survive so that its content is not overwritten
// by an empty list.
TEST_F(PasswordList, DamagedFilesGiveAnEmptyListAndStayUntouched) {
  const std::string sealed = crypto::seal_host_password("bom-pass");
  for (std::string text : {std::string("not json"), std::string("{\"label\":\"a\",\"pw\":\"b\"}"), std::string("[\xff\xfe]"),
                           std::string("[{\"label\":\"a\",\"pw\":\"b\"}"), std::string(""), std::string("null")}) {
    HostFolders::write(file, text);
    EXPECT_TRUE(main::load_password_list().empty()) << text;
    EXPECT_EQ(HostFolders::read(file), text);
  }
  // Byte-order marks before the array are skipped, even two in a row.
  HostFolders::write(file, "\xEF\xBB\xBF\xEF\xBB\xBF[{\"label\":\"b\",\"pw\":\"" + sealed + "\"}]");
  auto loaded = main::load_password_list();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].pw, "bom-pass");
  fs::remove(file);
  EXPECT_TRUE(main::load_password_list().empty());
}

// `blocker` is a regular file, so no folder can be created below it. The error must name the file
// that could not be saved.
TEST_F(PasswordList, SaveReportsAFolderThatCannotBeMade) {
  HostFolders::write(f.dir.path / "blocker", "a file where the folder should be");
  setenv("VN_CONFIG", (f.dir.path / "blocker" / "cfg").c_str(), 1);
  auto st = main::save_password_list({{"a", "passwort-1"}});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("passwords.json"), std::string::npos);
}

// Both ends are clamped: an empty password still shows one bullet and 30 characters show 16. The
// three umlauts take six bytes in UTF-8 but give three bullets.
TEST(PasswordMask, OneBulletPerCharacterFromOneToSixteen) {
  const std::string b = "\u2022";
  auto times = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += b;
    return s;
  };
  EXPECT_EQ(main::password_mask(""), times(1));
  EXPECT_EQ(main::password_mask("a"), times(1));
  EXPECT_EQ(main::password_mask("äöü"), times(3));
  EXPECT_EQ(main::password_mask(std::string(16, 'x')), times(16));
  EXPECT_EQ(main::password_mask(std::string(30, 'x')), times(16));
}

}  // namespace
