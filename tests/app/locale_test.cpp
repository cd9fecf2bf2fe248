/*
 * Checks how the user's locale name picks the interface language: the registry value wins, and
 * LANG serves when there is none. Every write replaces the same per-user value, so the steps build
 * on each other, and damaging the hive must come last.
 */
#include <gtest/gtest.h>

#include "app/appearance.hpp"
#include "platform/registry.hpp"
#include "tests/app/rest7_env.hpp"

namespace {

namespace reg = platform::registry;

TEST(UserLocale, RegistryValueFirstThenLang) {
  apptest::HostFolders f;
  setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_EQ(main::user_locale_name(), "de_de.utf-8");
  EXPECT_EQ(main::Appearance::defaults().lang, "de");

  struct Case {
    const char* locale;
    const char* lang;
  };
  for (Case c : {Case{"en-US", "en"}, Case{"fr-FR", "en"}, Case{"de-DE", "de"}, Case{"DE-at", "de"}, Case{"", "de"},
                 Case{"d", "en"}}) {
    ASSERT_TRUE(reg::write_string(reg::Hive::CurrentUser, "Control Panel\\International", "LocaleName", c.locale));
    EXPECT_EQ(main::Appearance::defaults().lang, c.lang) << c.locale;
  }
  // The differently cased path reaches the same key, because "en-gb" replaces the "d" left by the
  // loop.
  ASSERT_TRUE(reg::write_string(reg::Hive::CurrentUser, "control panel\\international", "LocaleName", "EN-GB"));
  EXPECT_EQ(main::user_locale_name(), "en-gb");

  // A damaged hive counts as no value.
  apptest::HostFolders::write(reg::hive_file(reg::Hive::CurrentUser), "{damaged");
  setenv("LANG", "en_US.UTF-8", 1);
  EXPECT_EQ(main::Appearance::defaults().lang, "en");
}

}  // namespace
