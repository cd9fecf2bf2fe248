/*
 * Checks how the consent setting is read, written and overruled, using a real consent.json in a
 * temporary folder. The fixture points ProgramData at that folder, so the code under test works on
 * the same file the tests write. A test puts text in the file, stores a mode or applies a server
 * policy, then asks for the values in force. An applied policy stays cached in the process and
 * outranks the file, so the cache is reset before and after each test.
 */
#include "host/consent.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/files.hpp"
#include "tests/support/env.hpp"

namespace {

namespace fs = std::filesystem;
using hostside::ConsentMode;

class Consent : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ProgramData", dir_.c_str(), 1);
    hostside::reset_policy_cache_for_tests();
  }
  void TearDown() override { hostside::reset_policy_cache_for_tests(); }
  void write(const std::string& text) {
    ASSERT_TRUE(base::write_file_atomic(file(), text, {.create_parents = true}));
  }
  fs::path file() const { return dir_ / "Ondara" / "consent.json"; }
  testsupport::EnvGuard env_{"ProgramData", "VN_CONFIG"};
  testsupport::TempDir tmp_{"od-consent"};
  // Copied from tmp_.path, so tmp_ has to be declared first: members are initialised in the order
  // of declaration.
  fs::path dir_ = tmp_.path;
};

TEST_F(Consent, DefaultsWithoutFileOrPolicy) {
  EXPECT_EQ(hostside::consent_file_path(), file());
  EXPECT_EQ(hostside::effective_consent_mode(), ConsentMode::Legacy);
  EXPECT_TRUE(hostside::auto_allow());
  EXPECT_TRUE(hostside::indicator_on());
  EXPECT_FALSE(hostside::no_confirm_allowed());
  EXPECT_FALSE(hostside::relay_managed());
}

// Case and surrounding blanks are ignored, including the no-break space U+00A0 and the ideographic
// space U+3000, and German words are accepted. The word must match as a whole, so "asks" gives
// nothing; neither does "legacy", although ConsentMode has a Legacy value.
TEST_F(Consent, ModeWords) {
  struct Case {
    const char* text;
    std::optional<ConsentMode> want;
  } cases[] = {{" Fragen ", ConsentMode::Ask}, {"ASK", ConsentMode::Ask}, {"ohne", ConsentMode::Unattended},
               {"\u00a0unattended\u3000", ConsentMode::Unattended}, {"legacy", std::nullopt}, {"", std::nullopt},
               {"asks", std::nullopt}};
  for (auto& c : cases) EXPECT_EQ(hostside::parse_consent_mode(c.text), c.want) << c.text;
}

TEST_F(Consent, UnusableFilesGiveDefaults) {
  const char* bad[] = {
      R"({"consent":"ask","consent":"ask"})",  // duplicate key
      R"({"consent":1})",                      // wrong type
      R"({"consent":"ask"} x)",                // trailing text
      R"({"set_at":-1})",                      // negative time
      R"({"set_at":1.5})",
      "not json",
      "",
  };
  for (const char* text : bad) {
    write(text);
    // Nothing is kept from an unusable file: with "ask" followed by trailing text, the valid
    // consent value is dropped too.
    EXPECT_EQ(hostside::read_consent_setting(), hostside::ConsentSetting{}) << text;
    EXPECT_TRUE(hostside::auto_allow()) << text;
  }
  // A leading UTF-8 byte order mark, an unknown key and blanks after the closing brace are
  // tolerated.
  write("\xEF\xBB\xBF{\"consent\":\"fragen\",\"other\":[1,2]}  \n");
  EXPECT_EQ(hostside::effective_consent_mode(), ConsentMode::Ask);
  EXPECT_FALSE(hostside::auto_allow());
  // The array form gives the fields by position: consent, indicator, no_confirm, source, set_at,
  // set_by.
  write(R"(["ask", false, true, "server", 7, "installer"])");
  auto s = hostside::read_consent_setting();
  EXPECT_EQ(s.indicator, false);
  EXPECT_EQ(s.set_at, 7u);
  EXPECT_TRUE(hostside::no_confirm_allowed());
}

TEST_F(Consent, NoConfirmNeedsServerSource) {
  write(R"({"consent":"ask","no_confirm":true,"source":"settings"})");
  EXPECT_FALSE(hostside::no_confirm_allowed());
  write(R"({"consent":"ask","no_confirm":true,"source":"server"})");
  EXPECT_TRUE(hostside::no_confirm_allowed());
}

TEST_F(Consent, WrittenForm) {
  hostside::ConsentSetting s{"ask", std::nullopt, std::nullopt, "", 5, "settings"};
  // An unset indicator is written as null, while an unset no_confirm is left out altogether.
  EXPECT_EQ(hostside::consent_setting_text(s),
            "{\n  \"consent\": \"ask\",\n  \"indicator\": null,\n  \"source\": \"\",\n  \"set_at\": 5,\n"
            "  \"set_by\": \"settings\"\n}");
  s.indicator = true;
  s.no_confirm = false;
  EXPECT_NE(hostside::consent_setting_text(s).find("\"indicator\": true,\n  \"no_confirm\": false,"),
            std::string::npos);
}

TEST_F(Consent, StoreCreatesFolderAndKeepsRelayFields) {
  // set_by is cut to 40 characters, so 50 letters come back as 40.
  ASSERT_TRUE(hostside::store_consent_mode(ConsentMode::Unattended, std::string(50, 's')));
  auto s = hostside::read_consent_setting();
  EXPECT_EQ(s.consent, "unattended");
  EXPECT_EQ(s.set_by, std::string(40, 's'));
  EXPECT_GT(s.set_at, 0u);

  // True means that a value in force changed: no_confirm was false before.
  EXPECT_TRUE(hostside::apply_server_policy(true, true, true));
  ASSERT_TRUE(hostside::store_consent_mode(ConsentMode::Ask, "settings"));
  s = hostside::read_consent_setting();
  EXPECT_EQ(s.source, "server");
  EXPECT_EQ(s.no_confirm, true);
  EXPECT_TRUE(hostside::no_confirm_allowed());
}

TEST_F(Consent, PolicyWinsOverTheFileAndRewritesIt) {
  write(R"({"consent":"unattended","source":""})");
  // Equal to the values in force (auto_allow true, indicator true, no_confirm false): not changed,
  // yet the file is brought in step because its source and indicator differ.
  EXPECT_FALSE(hostside::apply_server_policy(true, true, false));
  auto s = hostside::read_consent_setting();
  EXPECT_EQ(s.source, "server");
  EXPECT_EQ(s.indicator, true);
  EXPECT_EQ(s.set_by, "server");

  write(R"({"consent":"ask","indicator":false})");
  EXPECT_TRUE(hostside::auto_allow()) << "the cached policy wins";
  EXPECT_TRUE(hostside::indicator_on());
  EXPECT_EQ(hostside::effective_consent_mode(), ConsentMode::Unattended);
  EXPECT_TRUE(hostside::relay_managed());
  EXPECT_TRUE(hostside::apply_server_policy(false, true, false));
  EXPECT_EQ(hostside::effective_consent_mode(), ConsentMode::Ask);
}

TEST_F(Consent, WithoutProgramDataTheMachineFolderUnderVarLibHoldsIt) {
  unsetenv("ProgramData");
  // VN_CONFIG has no say in this path. The test only compares the path, so it writes nothing under
  // /var/lib.
  setenv("VN_CONFIG", (dir_ / "cfg").c_str(), 1);
  EXPECT_EQ(hostside::consent_file_path(), fs::path("/var/lib/Ondara/consent.json"));
}

}  // namespace
