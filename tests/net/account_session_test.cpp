/*
 * Checks how an account session is saved, read back and deleted, inside a temporary directory that
 * APPDATA points to. Some tests go through save_session, others put raw text at the session path
 * and then load it, so both the written format and the reader's strictness are pinned.
 */
#include "net/account_session.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "tests/relay/relay_process.hpp"

namespace {

using testing_relay::ScopedEnv;
namespace fs = std::filesystem;

class AccountSession : public ::testing::Test {
 protected:
  fs::path dir_ = testing_relay::make_temp_dir("account");
  // Must stay below dir_: members are initialised in order, and c_str() needs the finished path.
  ScopedEnv appdata_{"APPDATA", dir_.c_str()};
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& text) {
    // The raw-text cases never call save_session, so the parent folder has to be made here.
    fs::create_directories(account::session_path().parent_path());
    ASSERT_TRUE(base::write_file_atomic(account::session_path(), text));
  }
};

TEST_F(AccountSession, SavedOwnerOnlyInTheFileFormatAndLoadedBack) {
  ASSERT_TRUE(account::save_session({"anna", "tok\"1", 1700000000}));
  fs::path p = account::session_path();
  EXPECT_EQ(p, dir_ / "Ondara" / "account.json");
  std::string text = *base::read_file(p);
  EXPECT_TRUE(text.starts_with("{\n  \"user\": \"anna\",\n  \"token\": \"vndpa1:")) << text;
  EXPECT_TRUE(text.ends_with("\",\n  \"synced\": 1700000000\n}")) << text;
  EXPECT_EQ(text.find("tok\\\""), std::string::npos) << "the token is sealed at rest";
  // The mask is compared for equality, so a single group or other bit fails the test.
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto s = account::load_session();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->user, "anna");
  EXPECT_EQ(s->token, "tok\"1");
  EXPECT_EQ(s->synced, 1700000000u);
}

TEST_F(AccountSession, ReadingRules) {
  struct Case {
    const char* text;
    bool loads;
    uint64_t synced;
  };
  // Surrounding spaces, unknown keys and an unsealed token are accepted, and a missing synced
  // reads as 0. A wrong type, a negative number or trailing text rejects the whole file.
  for (const auto& c : {Case{R"({"user":"u","token":"t"})", true, 0},
                        Case{R"(  {"user":"u","token":"t","synced":5,"other":[1]} )", true, 5},
                        Case{R"({"user":"u"})", false, 0}, Case{R"({"user":"u","token":7})", false, 0},
                        Case{R"({"user":"u","token":"t","synced":-1})", false, 0},
                        Case{R"({"user":"u","token":"t"} trailing)", false, 0}, Case{"", false, 0},
                        // A sealed token that does not open (another user, damaged): signed out.
                        Case{R"({"user":"u","token":"vndpa1:abcd"})", false, 0}}) {
    write(c.text);
    auto s = account::load_session();
    EXPECT_EQ(s.has_value(), c.loads) << c.text;
    if (s) {
      EXPECT_EQ(s->synced, c.synced);
    }
    EXPECT_TRUE(fs::exists(account::session_path()));  // a broken file is never deleted by reading
  }
}

TEST_F(AccountSession, DeleteIgnoresAMissingFile) {
  account::delete_session_file();
  ASSERT_TRUE(account::save_session({"u", "t", 0}));
  account::delete_session_file();
  EXPECT_FALSE(fs::exists(account::session_path()));
  EXPECT_FALSE(account::load_session());
}

}  // namespace
