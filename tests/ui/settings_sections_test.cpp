// The settings page's sections in a headless toolkit context: what each click
// changes in the App and on disk, with the real stores in a temporary
// configuration folder and fakes for the elevated starts and the browser sign-in.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "account/account_sync.hpp"
#include "account/feedback.hpp"
#include "app/i18n.hpp"
#include "app/password_list.hpp"
#include "app/state_files.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "net/account_session.hpp"
#include "tests/support/scripted_http.hpp"
#include "tests/ui/mainwin_harness.hpp"
#include "ui/org_console.hpp"
#include "ui/settings_actions.hpp"
#include "ui/settings_forms.hpp"
#include "ui/settings_sections.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using uitest::Harness;

// Both helpers copy the translation into a std::string, which the tests join to prefixes and
// compare with item names: tr looks up a key, lit takes the German source text itself. Items are
// therefore found under the language in force at the time of the call.
std::string tr(std::string_view key) { return std::string(i18n::tr(key)); }
std::string lit(std::string_view german) { return std::string(i18n::tr_literal(german)); }
// Appends whole strings because the bullet takes three bytes in UTF-8 and does not fit the
// count-and-char constructor; n counts characters, not bytes.
std::string bullets(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "\u2022";
  return out;
}
// A file that can't be read gives "", so a check that some text is absent also passes for a
// missing file. Tests that need the file to exist have to check that separately.
std::string read(const fs::path& p) { return base::read_file(p, 1 << 20).value_or(""); }

// Tests put state into the App or the forms, click an item by its name through the harness, and
// then compare the App, the files in the temporary folder and the items of the last frame. open()
// builds the window on one tab, while forms() looks up the forms of the harness's current App at
// each call.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    // account.json lives in the user folder: keep it inside the test's folder.
    home_ = h.cfg.dir.path / "home";
    fs::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
  }
  // Builds the App anew, so changes made to the previous one are not carried over unless they
  // reached the disk. Set fakes and files that the build should see before calling it.
  app_core::App& open(uint8_t tab) {
    auto& app = h.build();
    app.page = app_core::kPageSettings;
    app.settings.settings_tab = tab;
    h.frames(2);
    return app;
  }
  app_settings::Forms& forms() { return app_settings::forms(*h.app); }
  // Frames until no account worker runs and nothing waits in the outcome cell.
  bool wait_for_idle(app_core::App& app) {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      h.frame();
      bool posted = app.account.state->sync_outcome->with([](const auto& v) { return v.has_value(); });
      if (!app.account.state->account_busy->load() && !posted) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  fs::path cfg(std::string_view name) { return h.cfg.cfg / std::string(name); }

  Harness h;
  fs::path home_;
  testsupport::EnvGuard lang_env_{"VN_LANG"};
};

// The add rules, each through the add button: the note shown, the list and the file.
TEST_F(Settings, ExtraPasswordsFollowTheAddRulesAndLandSealed) {
  struct Case {
    const char* what;
    std::vector<main::PasswordEntry> before;
    std::string label, pw;
    std::string note_key;  // empty: added
    std::string label_after;
  };
  // Ten different passwords, so the eleventh is refused for the number of entries and not as a
  // duplicate.
  std::vector<main::PasswordEntry> ten;
  for (int i = 0; i < 10; ++i) ten.push_back({"p" + std::to_string(i), "passwort" + std::to_string(i)});
  // Length is counted in characters after trimming: "äöüäöüä" has 14 bytes but 7 characters and is
  // refused, while "  abcd1234 " keeps 8 and is accepted. Without a label the entry is named by
  // its position, so the second one becomes "#2". A duplicate is recognised by the password, even
  // under another label.
  const std::vector<Case> cases = {
      {"7 characters", {}, "Büro", "1234567", "set.pw_min", ""},
      {"only spaces", {}, "Büro", "          ", "set.pw_min", ""},
      {"7 umlauts are 14 bytes but 7 characters", {}, "", "äöüäöüä", "set.pw_min", ""},
      {"8 characters after trimming", {}, "  Büro  ", "  abcd1234 ", "", "Büro"},
      {"no label: its position", {{"a", "erstes-pw"}}, "", "zweites-pw", "", "#2"},
      {"control characters leave the label", {}, "\tKa\x01sse\x7f", "kasse-pw-1", "", "Kasse"},
      {"same password again", {{"a", "schon-da-1"}}, "b", "schon-da-1", "set.pw_dup", ""},
      {"ten already", ten, "elf", "elftes-pw", "set.pw_max", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // All cases share one folder; a file left by an earlier case would spoil the "nothing stored"
    // check. The error code form ignores a missing file.
    fs::remove(cfg("passwords.json"), ec);
    auto& app = open(1);
    // Set in memory only and not saved, so a passwords.json found after the click was written by
    // that click.
    app.host.extra_passwords = c.before;
    forms().pw_label = c.label;
    forms().pw_value = c.pw;
    ASSERT_TRUE(h.click(tr("set.pw_add")));
    if (!c.note_key.empty()) {
      EXPECT_EQ(forms().pw_note, tr(c.note_key));
      EXPECT_EQ(app.host.extra_passwords, c.before);
      EXPECT_FALSE(fs::exists(cfg("passwords.json"))) << "nothing stored";
      EXPECT_EQ(forms().pw_value, c.pw) << "the input stays for a correction";
      continue;
    }
    ASSERT_EQ(app.host.extra_passwords.size(), c.before.size() + 1);
    const auto& added = app.host.extra_passwords.back();
    EXPECT_EQ(added.label, c.label_after);
    EXPECT_EQ(added.pw, std::string(base::trim_unicode(c.pw)));
    EXPECT_TRUE(forms().pw_label.empty() && forms().pw_value.empty());
    std::string file = read(cfg("passwords.json"));
    EXPECT_EQ(file.find(added.pw), std::string::npos) << "sealed at rest: " << file;
    // Reading the file back has to give the whole list, the entries set in memory included,
    // because a save writes the full list and not just the new entry.
    EXPECT_EQ(main::load_password_list(), app.host.extra_passwords);
    // The row is looked up among drawn items, so the window has to draw the changed list first.
    h.frames(2);
    EXPECT_TRUE(h.has_item_prefix("pw_row:" + added.label + "  " + main::password_mask(added.pw)));
  }
}

TEST_F(Settings, AFailedSaveKeepsTheListAsOnDiskAndSaysSo) {
  auto& app = open(1);
  // A folder where the file should be: the rename over it fails.
  fs::create_directories(cfg("passwords.json") / "x");
  forms().pw_label = "Büro";
  forms().pw_value = "geheim-123";
  ASSERT_TRUE(h.click(tr("set.pw_add")));
  // The entry joins the list in memory only when the save worked; otherwise the page would show a
  // password that is gone after a restart.
  EXPECT_TRUE(app.host.extra_passwords.empty()) << "not shown as a password that would open this PC";
  EXPECT_FALSE(forms().pw_save_error.empty());
  EXPECT_EQ(forms().pw_value, "geheim-123");
  // With the blocking folder removed, the same click succeeds without typing again, because the
  // failed attempt kept the input.
  fs::remove_all(cfg("passwords.json"));
  ASSERT_TRUE(h.click(tr("set.pw_add")));
  EXPECT_EQ(app.host.extra_passwords.size(), 1u);
  EXPECT_TRUE(forms().pw_save_error.empty()) << "the next save clears the error";
}

TEST_F(Settings, DeletingAPasswordAsksFirstAndSavesTheRest) {
  ASSERT_TRUE(main::save_password_list({{"Büro", "buero-pw-1"}, {"Kasse", "kasse-pw-1"}}));
  auto& app = open(1);
  app.host.extra_passwords = main::load_password_list();
  ASSERT_TRUE(h.click(tr("set.pw_del")));
  // Row 0 is "Büro": each row has a delete button of the same name and the click meets the first.
  // The index only marks which row the question is about; the list changes after the yes, which
  // leaves "Kasse".
  EXPECT_EQ(forms().pw_delete, 0u);
  EXPECT_EQ(app.host.extra_passwords.size(), 2u) << "nothing gone before the yes";
  ASSERT_TRUE(h.click(lit("Abbrechen")));
  EXPECT_FALSE(forms().pw_delete);
  ASSERT_TRUE(h.click(tr("set.pw_del")));
  ASSERT_TRUE(h.click(lit("Ja, löschen")));
  ASSERT_EQ(app.host.extra_passwords.size(), 1u);
  EXPECT_EQ(app.host.extra_passwords[0].label, "Kasse");
  EXPECT_EQ(main::load_password_list(), app.host.extra_passwords);
}

// Markers: the file and the host state's flag, both ways; the about tab shows the folder.
TEST_F(Settings, TheClipboardAndUpdateSwitchesWriteTheirMarkersAndFlags) {
  struct Case {
    uint8_t tab;
    std::string item;
    const char* marker;
    std::function<uint8_t(app_core::AppShared&)> flag;
    uint8_t flag_when_marked;
  };
  // The two markers have opposite senses: "noclip" present means clipboard_enabled is 0,
  // "noupdate" present means updates_disabled is 1. Hence each case carries its own value for the
  // marked state.
  const std::vector<Case> cases = {
      {1, tr("set.clip"), "noclip", [](app_core::AppShared& s) { return s.clipboard_enabled.load(); }, 0},
      {7, tr("upd.auto"), "noupdate", [](app_core::AppShared& s) { return s.updates_disabled.load(); },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    auto& app = open(c.tab);
    ASSERT_TRUE(h.click(c.item));
    EXPECT_TRUE(fs::exists(cfg(c.marker)));
    // The flag is read from the running App's shared state, so the switch has to take effect
    // without a restart as well as write its file.
    EXPECT_EQ(c.flag(*app.shared), c.flag_when_marked);
    ASSERT_TRUE(h.click(c.item));
    EXPECT_FALSE(fs::exists(cfg(c.marker)));
    EXPECT_NE(c.flag(*app.shared), c.flag_when_marked);
  }
  // Depends on the order of the cases: the last one leaves tab 7 open, and that is the tab showing
  // the folder.
  EXPECT_TRUE(h.has_item_prefix("config:" + h.cfg.cfg.string()));
}

TEST_F(Settings, TheNameIsStoredCleanAndAnEmptyOneGoesBackToThePcsName) {
  auto& app = open(0);
  struct Case {
    std::string typed, stored;  // stored empty: no name.txt
  };
  // Trimming and dropping control characters come before the test for empty, so three control
  // characters count as no name. 60 letters are cut to 40.
  const std::vector<Case> cases = {
      {"  Büro 3  ", "Büro 3"},
      {"\x01\x02\x1b", ""},
      {"     ", ""},
      {std::string(60, 'k'), std::string(40, 'k')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // Every case starts with a stored name in the file and in the shared state, so a save that
    // changes only one of them is noticed.
    ASSERT_TRUE(main::set_device_name("Vorher"));
    app.shared->device_name.set("Vorher");
    app_settings::forms(app).name_input = c.typed;
    ASSERT_TRUE(h.click(tr("set.devpw_own_save")));
    if (c.stored.empty()) {
      EXPECT_FALSE(fs::exists(cfg("name.txt")));
      EXPECT_EQ(app.shared->device_name.get(), main::device_name()) << "the PC's own name";
    } else {
      EXPECT_EQ(read(cfg("name.txt")), c.stored);
      EXPECT_EQ(app.shared->device_name.get(), c.stored);
    }
    // The field shows the name that is now in force, not what was typed, so the user sees the
    // trimming, the cut or the fallback.
    EXPECT_EQ(forms().name_input, app.shared->device_name.get());
  }
}

TEST_F(Settings, TheLanguageGoesIntoTheAppearanceAndIsInForceAtOnce) {
  // The language is process-wide and the tests find items by translated text, so a switch to
  // English must not outlive this test.
  apptest::LanguageGuard german(i18n::kGerman);
  auto& app = open(0);
  app.settings.appearance.lang = "de";  // whatever the test machine's locale gave
  ASSERT_TRUE(h.click("lang:en"));
  EXPECT_EQ(app.settings.appearance.lang, "en");
  EXPECT_EQ(i18n::language(), i18n::kEnglish);
  EXPECT_EQ(main::load_appearance().lang, "en");
  // Counts the saves: one click is to write the appearance once, not once per frame.
  EXPECT_EQ(app.settings.appearance_saves, 1u);
  ASSERT_TRUE(h.click("lang:de"));
  EXPECT_EQ(i18n::language(), i18n::kGerman);
  EXPECT_EQ(main::load_appearance().lang, "de");
  EXPECT_EQ(app.settings.appearance_saves, 2u);
}

TEST_F(Settings, AnOwnDevicePasswordNeedsEightCharactersAfterTrimming) {
  auto& app = open(1);
  // The first text is 11 characters long but 7 after trimming; the second has eight characters
  // that are all spaces. Counting before trimming would accept both.
  for (std::string typed : {std::string("  1234567  "), std::string("        ")}) {
    app.host.new_password = typed;
    ASSERT_TRUE(h.click(tr("set.devpw_own_save")));
    EXPECT_FALSE(app.host.password_overwrite);
    EXPECT_EQ(forms().own_password_note, tr("set.devpw_too_short"));
  }
  app.host.new_password = " geheim12 ";
  ASSERT_TRUE(h.click(tr("set.devpw_own_save")));
  // The page only leaves a request in password_overwrite. Its "given" holds the trimmed own
  // password, or is empty when a random one is wanted.
  ASSERT_TRUE(app.host.password_overwrite);
  EXPECT_EQ(app.host.password_overwrite->given, "geheim12");
  // Cleared by hand so that the next check sees the request of the next click and not the one
  // before.
  app.host.password_overwrite.reset();
  ASSERT_TRUE(h.click(tr("set.devpw_new")));
  ASSERT_TRUE(app.host.password_overwrite);
  EXPECT_FALSE(app.host.password_overwrite->given) << "a random one";
  app.host.password_overwrite.reset();
  EXPECT_TRUE(h.has_item_prefix("devpw:" + main::password_mask(h.stored_password)));
  ASSERT_TRUE(h.click(tr("set.pw_show")));
  EXPECT_TRUE(app.start.password_shown);
  EXPECT_TRUE(h.has_item_prefix("devpw:shown"));
}

// Elevated work runs the own program with an argument vector; a refusal is shown.
TEST_F(Settings, ElevatedButtonsStartTheProgramWithTheirArguments) {
  struct Case {
    uint8_t tab;
    std::string item;
    std::vector<std::string> args;
  };
  // Each argument is its own element of the vector, so the comparison also catches two words
  // joined into one.
  const std::vector<Case> cases = {
      {0, tr("set.install_do"), {"--install"}},
      {0, tr("set.install_with_service"), {"--install", "--with-service"}},
      {0, "consent:unattended", {"--set-consent", "unattended"}},
      {1, tr("set.autostart"), {"--autostart", "on"}},
      {1, tr("set.service"), {"--install-service"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    // The harness records every start over its lifetime; clearing gives each case a list of
    // exactly one.
    h.rec.admin_runs.clear();
    open(c.tab);
    ASSERT_TRUE(h.click(c.item));
    ASSERT_EQ(h.rec.admin_runs.size(), 1u);
    EXPECT_EQ(h.rec.admin_runs[0], c.args);
  }
  // From here on each elevated start fails with this text, including the installation at the end
  // of the test.
  h.admin_result = base::fail("pkexec: abgelehnt");
  open(1);
  ASSERT_TRUE(h.click(tr("set.service")));
  EXPECT_EQ(forms().admin_error, "pkexec: abgelehnt");
  // A refusal shows in the box of the refused action only.
  auto refusals_shown = [] {
    return std::count_if(ui::last_items().begin(), ui::last_items().end(),
                         [](const auto& it) { return it.first == "error:pkexec: abgelehnt"; });
  };
  h.frames(2);
  EXPECT_EQ(refusals_shown(), 1);
  h.app->settings.settings_tab = 0;  // the same window: the refusal is still held
  h.frames(2);
  EXPECT_EQ(refusals_shown(), 0) << "the installation and organisation boxes did not refuse anything";
  // The refusal moves with the latest action: the installation fails with the same text, and now
  // its box is the one showing it.
  ASSERT_TRUE(h.click(tr("set.install_do")));
  h.frames(2);
  EXPECT_EQ(refusals_shown(), 1);
}

// The account card, signed out and in: the browser sign-in on a worker, sign-out removing account.json.
TEST_F(Settings, SignInRunsOnAWorkerAndSignOutRemovesTheSession) {
  std::atomic<int> sign_ins = 0;
  bool sign_in_fails = false;
  h.svc.sign_in = [&](const std::string&, const std::string&, const std::atomic<bool>&) -> base::Result<account::Session> {
    ++sign_ins;
    if (sign_in_fails) return base::fail("Browser konnte nicht gestartet werden");
    return account::Session{"ilse@example.org", "tok-1", 0};
  };
  auto& app = open(2);
  EXPECT_FALSE(h.has_item_prefix(tr("acc.logout")));
  // The harness only records the worker here. Nothing runs before run_workers(), which gives the
  // checks a steady view of the state while the browser is out.
  ASSERT_TRUE(h.click(tr("acc.login")));
  ASSERT_EQ(h.rec.workers.size(), 1u);
  EXPECT_EQ(h.rec.workers[0].first, "sign-in");
  EXPECT_TRUE(h.has_item_prefix(tr("acc.cancel_login"))) << "while the browser is out";
  EXPECT_FALSE(h.item(tr("acc.login")));
  h.run_workers();
  // The worker's result reaches the account state through the window's frames, so they are drawn
  // before the checks.
  h.frames(2);
  EXPECT_EQ(sign_ins.load(), 1);
  ASSERT_TRUE(app.account.state->account);
  EXPECT_EQ(app.account.session_token, "tok-1");
  EXPECT_TRUE(fs::exists(account::session_path()));
  EXPECT_TRUE(h.has_item_prefix(tr("acc.logout")));

  // The sign-in starts a device sync (against no relay here); let it end first.
  ASSERT_TRUE(wait_for_idle(app));
  ASSERT_TRUE(h.click(tr("acc.logout")));
  EXPECT_FALSE(app.account.state->account);
  EXPECT_FALSE(app.account.session_token);
  EXPECT_FALSE(fs::exists(account::session_path()));
  EXPECT_EQ(app.account.state->account_status, tr("acc.logged_out"));

  // A failed sign-in shows its reason and stores nothing.
  ASSERT_TRUE(wait_for_idle(app));
  // The fake captured this variable by reference, so the same window gets a failing sign-in
  // without being built again.
  sign_in_fails = true;
  ASSERT_TRUE(h.click(tr("acc.login")));
  h.run_workers();
  h.frames(2);
  EXPECT_EQ(app.account.state->account_status, "Browser konnte nicht gestartet werden");
  EXPECT_FALSE(fs::exists(account::session_path()));
}

// What each section shows for the states it knows.
TEST_F(Settings, EachSectionShowsWhatItsStateHolds) {
  struct Case {
    const char* what;
    uint8_t tab;
    std::function<void(Harness&)> before_build;
    std::function<void(app_core::App&)> state;
    std::vector<std::string> shown, not_shown;
  };
  // Sets the account and the token together, as the sign-in test finds both filled after a
  // sign-in. The next sync lies an hour ahead, so the few frames drawn here do not reach it.
  auto signed_in = [](app_core::App& a) {
    a.account.state->account = account::Session{"ilse", "tok", 0};
    a.account.state->next_sync = a.now() + 1h;
    a.account.session_token = "tok";
  };
  // Marks the status as already asked for and supplies the answer, so the section has its value
  // from the first frame on.
  auto owned = [](app_core::App& a) {
    a.settings.org_status_requested = true;
    a.settings.org_status_value = app_core::OrgStatus{"1", "42", "123456789", true};
  };
  // before_build changes the harness's fakes before the App exists, state changes the App
  // afterwards. The masks show the limit: "buero-pw-1" has 10 characters and gets 10 bullets,
  // "kasse-geheim-passwort-1" has 23 and gets 16, so a long password does not reveal its length.
  const std::vector<Case> cases = {
      {"no extra passwords", 1, nullptr, nullptr, {}, {"pw_row:"}},
      {"two extra passwords, masked", 1, nullptr,
       [](app_core::App& a) { a.host.extra_passwords = {{"Büro", "buero-pw-1"}, {"Kasse", "kasse-geheim-passwort-1"}}; },
       {"pw_row:Büro  " + bullets(10), "pw_row:Kasse  " + bullets(16)},
       {"pw_row:Büro  buero"}},
      {"signed out", 2, nullptr, nullptr, {tr("acc.login"), "tv-import:csv"}, {tr("acc.logout"), "acc.sync_now"}},
      {"signed in", 2, nullptr, signed_in, {tr("acc.logout"), "acc.sync_now"}, {tr("acc.login")}},
      {"portable copy", 0, nullptr, nullptr, {tr("set.install_do")}, {tr("set.uninstall_do")}},
      {"installed copy", 0, [](Harness& h) { h.svc.runs_installed_copy = [] { return true; }; }, nullptr,
       {tr("set.repair"), tr("set.uninstall_do")}, {tr("set.install_do")}},
      {"no sound devices", 4, nullptr, nullptr, {"##mic_dev:" + tr("set.dev_default") + " (-)"}, {}},
      {"a chosen microphone that is gone", 4,
       [](Harness& h) { h.mics = {"USB-Mikrofon"}; },
       [](app_core::App& a) { a.settings.appearance.mic_dev = "Headset"; },
       {"##mic_dev:" + i18n::tr_fmt(i18n::tr("set.dev_gone"), "Headset")}, {}},
      {"no organisation", 0, nullptr, nullptr, {"org-status"}, {lit("Organisation verlassen")}},
      {"owned by an organisation", 0, nullptr, owned, {lit("Organisation verlassen")}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A harness of its own for each case, since a replaced fake or a signed-in account would
    // otherwise carry over into the next one.
    Harness local;
    if (c.before_build) c.before_build(local);
    auto& app = local.build();
    app.page = app_core::kPageSettings;
    app.settings.settings_tab = c.tab;
    if (c.state) c.state(app);
    local.frames(3);
    // Password rows exactly (the mask has at most sixteen bullets), the rest by prefix.
    for (const auto& s : c.shown) EXPECT_TRUE(s.starts_with("pw_row:") ? bool(local.item(s)) : local.has_item_prefix(s)) << s;
    // Matched by prefix, so "pw_row:" alone rules out every password row, and "pw_row:Büro  buero"
    // rules out a row that starts with the plain password.
    for (const auto& s : c.not_shown) EXPECT_FALSE(local.has_item_prefix(s)) << s;
  }
}

TEST_F(Settings, AnAccentIsSavedOnceAndResetGoesBackToThePresetsOwn) {
  auto& app = open(5);
  ASSERT_TRUE(h.click("accent:239,68,68"));
  EXPECT_EQ(app.settings.appearance_saves, 1u);
  ASSERT_TRUE(app.settings.appearance.accent);
  // The accent is kept as three bytes, and the palette adds the alpha of 255. The extra
  // parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(*app.settings.appearance.accent, (std::array<uint8_t, 3>{239, 68, 68}));
  EXPECT_EQ(main::theme_palette().accent, (main::Rgba{239, 68, 68, 255}));
  EXPECT_NE(read(cfg("appearance.json")).find("239"), std::string::npos);
  // Drawing goes on without a change, so a save tied to the frame instead of the click would raise
  // the count here.
  h.frames(3);
  EXPECT_EQ(app.settings.appearance_saves, 1u) << "nothing more without a change";
  ASSERT_TRUE(h.click(tr("set.reset")));
  // Reset removes the own accent instead of storing the preset's colour, so the key is gone from
  // the file too and the preset decides again.
  EXPECT_FALSE(app.settings.appearance.accent);
  EXPECT_EQ(read(cfg("appearance.json")).find("accent"), std::string::npos);
}

TEST_F(Settings, TheDevicesPagesSignInCardLeadsToTheAccountSection) {
  auto& app = h.build();
  app.page = app_core::kPageDevices;
  h.frames(2);
  ASSERT_TRUE(h.click(lit("Zur Anmeldung")));
  EXPECT_EQ(app.page, app_core::kPageSettings);
  // 2 is the account tab, the same one the sign-in test opens.
  EXPECT_EQ(app.settings.settings_tab, 2);
}

TEST_F(Settings, AnOutlineButtonHasTheSizeItIsGiven) {
  h.build();
  // This test draws its own frame instead of going through h.frame(), so the harness's context has
  // to be current before any ImGui call. NewFrame and Render, like Begin and End, have to stay
  // paired.
  ImGui::SetCurrentContext(h.ctx);
  ImGui::NewFrame();
  ImGui::Begin("probe");
  auto r = app_settings::outline_button(150, 28, "Knopf");
  ImGui::End();
  ImGui::Render();
  EXPECT_FLOAT_EQ(r.max.x - r.min.x, 150);
  EXPECT_FLOAT_EQ(r.max.y - r.min.y, 28);
  EXPECT_FALSE(r.clicked);
}

}  // namespace

namespace {

// The feedback form against a scripted endpoint that answers only when the test lets it.
TEST_F(Settings, FeedbackKeepsTheTextUntilItArrivedAndShowsFailuresAsErrors) {
  testsupport::EnvGuard env{"VN_FEEDBACK_URL", "VN_ALLOW_INSECURE_RELAY"};
  setenv("VN_ALLOW_INSECURE_RELAY", "1", 1);
  // Holds the server's answer back until set_value(), so the state "on its way" can be checked
  // without a race. Once set, the shared future stays ready and the second request is answered at
  // once.
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  // Atomic because the handler reads it on the server's side while the test changes it between the
  // two messages.
  std::atomic<unsigned> status{200};
  testsupport::ScriptedHttp server([&](const testsupport::SeenRequest&) {
    // The limit lets the handler return even if the test stops at a failed ASSERT before opening
    // the gate.
    gate.wait_for(30s);
    return testsupport::ScriptedAnswer{status.load(), "{}"};
  });
  setenv("VN_FEEDBACK_URL", ("http://127.0.0.1:" + std::to_string(server.port()) + "/vn-feedback").c_str(), 1);
  // The state is process-wide, so a value left by an earlier test is cleared before the form is
  // opened.
  feedback::state().store(0);
  open(6);
  auto& f = forms();
  // Draws frames while the state is 1, the message being on its way, for at most 800 rounds of 25
  // ms, about 20 seconds. The two frames after that let the form act on the result before the
  // checks look at it.
  auto settle = [&] {
    for (int i = 0; i < 800 && feedback::state().load() == 1; ++i) {
      h.frame();
      std::this_thread::sleep_for(25ms);
    }
    h.frames(2);
  };

  f.fb_text = "Der Knopf klemmt";
  ASSERT_TRUE(h.click(tr("fb.send")));
  EXPECT_EQ(feedback::state().load(), 1);
  EXPECT_EQ(f.fb_text, "Der Knopf klemmt") << "kept while it is on its way";
  go.set_value();
  settle();
  EXPECT_EQ(f.fb_text, "");
  EXPECT_TRUE(h.item("note:Danke - ist angekommen."));
  // The next message typed after a success stays.
  f.fb_text = "Noch etwas";
  // The text is cleared once per success and not in each frame after it; otherwise the next
  // message would vanish while being typed.
  h.frames(3);
  EXPECT_EQ(f.fb_text, "Noch etwas");

  status = 500;
  ASSERT_TRUE(h.click(tr("fb.send")));
  settle();
  EXPECT_EQ(f.fb_text, "Noch etwas") << "a failure keeps the text for another try";
  EXPECT_TRUE(h.item("error:Nicht erreichbar: HTTP 500"));
  EXPECT_FALSE(h.has_item_prefix("note:"));

  f.fb_text = "   ";
  ASSERT_TRUE(h.click(tr("fb.send")));
  EXPECT_TRUE(h.item("error:Bitte erst etwas hineinschreiben."));
  // Two requests for three clicks: the blank message was refused in the form and did not reach the
  // server.
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
