// The organisation page in a toolkit context without a window: which tabs,
// rows, badges and buttons it draws for admins and members, and which actions
// a click appends. Time comes in as a number, so the session minutes are fixed.
#include "ui/org_console.hpp"
#include "ui/org_page.hpp"
#include "ui/org_groups.hpp"
#include "ui/org_share_form.hpp"
#include "ui/org_shares.hpp"
#include "ui/org_tabs.hpp"
#include "ui/org_teamviewer.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>

#include "app/i18n.hpp"
#include "base/channel.hpp"
#include "contacts/partners/teamviewer_tasks.hpp"
#include "tests/support/env.hpp"
#include "tests/support/ui_frames.hpp"
#include "gui/toolkit.hpp"

namespace {

using app_org::Actions;
using nlohmann::json;
using Draw = std::function<void()>;

// Shared base of the page tests. GoogleTest builds a new object for each test, so the toolkit
// context in ui_ and what it noted about drawn items start afresh, while the language set through
// i18n does not belong to the object and has to be put back by hand.
class OrgPage : public ::testing::Test {
 protected:
  // The expected texts are German literals. Setting the language on both sides keeps a test that
  // switches to English from changing what the next test reads, even when an ASSERT leaves it
  // early.
  void SetUp() override { i18n::set_language(i18n::kGerman); }
  void TearDown() override { i18n::set_language(i18n::kGerman); }

  // One frame; the text lines it drew.
  std::vector<std::string> frame(const Draw& draw) { return ui_.frame(draw); }
  static bool has(const std::vector<std::string>& lines, std::string_view text) {
    return testsupport::LoggedUi::has(lines, text);
  }
  // Presses and releases the pointer on the noted item (tables settle their column
  // widths over a frame first); false when it was not drawn.
  bool click(const std::string& name, const Draw& draw) { return ui_.click(name, draw); }

  // Frames and clicks of one test go through this one context, so what a press leaves behind, such
  // as an open menu or a folded section, is still there in the next frame.
  testsupport::LoggedUi ui_;
};

// Two accounts of the same organisation. Both are const, and a test that puts one into
// page.data.me works on its own copy.
const json kAdmin = {{"is_admin", true}, {"name", "Ilse"}, {"email", "ilse@ostwerk.de"}, {"org", 7}};
const json kMember = {{"is_admin", "true"}, {"name", ""}, {"email", "tomas@ostwerk.de"}, {"org", 7}};

// The bar gets the role as an argument and doesn't derive it from the account: the English frame
// at the end passes false together with kAdmin and is drawn as a member's.
TEST_F(OrgPage, TabsByRoleAndOnlyAnotherTabSwitches) {
  Actions acts;
  auto admin = frame([&] { app_org::tab_bar(true, org::OrgTab::Devices, kAdmin, acts); });
  for (const char* t : {"Geräte", "Gruppen", "Freigaben", "Einrichten", "Protokoll", "TeamViewer"})
    EXPECT_TRUE(has(admin, t)) << t;
  EXPECT_TRUE(has(admin, "Ilse · Admin · Organisation Nr. 7"));
  // "is_admin" as a text is no admin: three tabs, and the e-mail stands in for the empty name.
  EXPECT_FALSE(app_org::is_admin(kMember));
  auto member = frame([&] { app_org::tab_bar(app_org::is_admin(kMember), org::OrgTab::Devices, kMember, acts); });
  EXPECT_TRUE(has(member, "Geräte") && has(member, "Gruppen") && has(member, "TeamViewer"));
  EXPECT_FALSE(has(member, "Freigaben") || has(member, "Einrichten") || has(member, "Protokoll"));
  EXPECT_TRUE(has(member, "tomas@ostwerk.de · Mitglied · Organisation Nr. 7"));

  // The current tab is fixed at Devices inside the lambda. The bar can't change it and reports a
  // wish through acts, so a click on "Protokoll" leaves the drawn state as it was.
  Draw bar = [&] { app_org::tab_bar(true, org::OrgTab::Devices, kAdmin, acts); };
  ASSERT_TRUE(click("Geräte", bar));
  EXPECT_TRUE(acts.empty()) << "the current tab appends nothing";
  ASSERT_TRUE(click("Protokoll", bar));
  // A click takes more than one frame to draw, so a size of one also shows that the action comes
  // once per click and not once per frame.
  ASSERT_EQ(acts.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<app_org::SwitchTab>(acts[0]));
  EXPECT_EQ(std::get<app_org::SwitchTab>(acts[0]).tab, org::OrgTab::Audit);

  i18n::set_language(i18n::kEnglish);
  auto en = frame([&] { app_org::tab_bar(false, org::OrgTab::Groups, kAdmin, acts); });
  EXPECT_TRUE(has(en, "Devices") && has(en, "Groups") && has(en, "TeamViewer"));
}

TEST_F(OrgPage, DevicesTabSplitsByOwnOrgAndOffersButtonsByRole) {
  app_org::PageState page;
  page.data.me = kAdmin;
  // One PC known to be offline, one with no "online" entry, no name and no rights, and one without
  // "own_org". Between them they reach both tables and the texts for a missing name and for empty
  // rights.
  page.data.devices = {
      {{"vnid", "123456789"}, {"name", "Kas\u200Bse"}, {"own_org", true}, {"online", false}, {"rights", {"view", "control"}}},
      {{"vnid", "987654321"}, {"name", ""}, {"own_org", true}, {"rights", json::array()}},
      {{"vnid", "555666777"}, {"name", "Fremd"}, {"rights", {"view"}}},  // no own_org: shared
  };
  Actions acts;
  Draw draw = [&] { app_org::devices_tab(page, acts, 1'000'000); };
  auto lines = frame(draw);
  EXPECT_TRUE(has(lines, "PCs deiner Organisation") && has(lines, "Mit dir geteilt"));
  EXPECT_TRUE(has(lines, "(ohne Namen)"));
  EXPECT_TRUE(has(lines, "Kasse")) << "the zero-width space is dropped";
  EXPECT_TRUE(has(lines, "987 654 321"));
  EXPECT_TRUE(has(lines, "keine Rechte"));
  EXPECT_TRUE(has(lines, "Ansehen") && has(lines, "Steuern"));
  EXPECT_TRUE(has(lines, "Offline"));
  EXPECT_TRUE(has(lines, "Umbenennen") && has(lines, "Entfernen"));

  // The offline PC's "Fernsteuern" does nothing; the unnamed one's removal asks with its grouped ID.
  ASSERT_TRUE(click("Fernsteuern", draw));
  EXPECT_TRUE(acts.empty());
  // The action is built directly here because a click by caption can't choose the row. std::get
  // throws when the variant holds another kind, so each of these lines also checks the kind of
  // action.
  auto remove = std::get<app_org::Confirm>(app_org::remove_device_action("987654321", ""));
  EXPECT_EQ(remove.text, "987 654 321 aus der Organisation entfernen? Alle Freigaben dieses PCs enden.");
  EXPECT_EQ(remove.path, "org/device/remove");
  EXPECT_EQ(remove.third, "Entfernt.");
  EXPECT_EQ(remove.body, json({{"vnid", "987654321"}}));
  auto rename = std::get<app_org::Rename>(app_org::rename_device_action("987654321", ""));
  // The field "third" has two uses: for a Confirm it is the notice after success, for a Rename it
  // is the text the input starts with. An unnamed PC therefore gives an empty input and not its
  // ID.
  EXPECT_EQ(rename.third, "") << "the rename prompt starts empty";
  EXPECT_EQ(rename.text, "Neuer Name für den PC");

  // A member sees only "Fernsteuern".
  page.data.me = kMember;
  lines = frame(draw);
  EXPECT_FALSE(has(lines, "Umbenennen") || has(lines, "Entfernen"));
  EXPECT_TRUE(has(lines, "Diese PCs gehören deiner Organisation."));
  // "online" has three states. Just a known false disables the remote button, so a PC with no
  // known state can still be tried. Renaming and removing need both an own PC and an admin: {true,
  // own false, admin true} gives {true, false, false}, and so does {true, own true, admin false}.
  struct Case {
    std::optional<bool> online;
    bool own, admin;
    app_org::DeviceButtons want;
  } cases[] = {{false, true, true, {false, true, true}},
               {std::nullopt, true, true, {true, true, true}},
               {true, false, true, {true, false, false}},
               {true, true, false, {true, false, false}}};
  for (const auto& c : cases) {
    auto b = app_org::device_buttons(c.online, c.own, c.admin);
    EXPECT_EQ(b.remote_enabled, c.want.remote_enabled);
    EXPECT_EQ(b.rename, c.want.rename);
    EXPECT_EQ(b.remove, c.want.remove);
  }

  // An online PC's button appends its ID.
  page.data.devices = {{{"vnid", "123456789"}, {"own_org", true}, {"online", true}}};
  ASSERT_TRUE(click("Fernsteuern", draw));
  // The count of one relies on the earlier click on an offline PC having appended nothing, since
  // acts isn't cleared in between.
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(std::get<app_org::RemoteControl>(acts[0]).vnid, "123456789");

  // With no devices at all both tables stay on the page, each with its own sentence.
  page.data.devices.clear();
  lines = frame(draw);
  EXPECT_TRUE(has(lines, "Noch keine PCs in deiner Organisation."));
  EXPECT_TRUE(has(lines, "Mit dir wurden noch keine PCs geteilt."));
}

TEST_F(OrgPage, SessionsBadgeCountsLiveSessionsAndNamesEachOne) {
  // The clock is passed in seconds while "since" holds milliseconds, hence the factor 1000 in the
  // entries below.
  const int64_t now = 1'700'000'000;
  // Started 5 * 60 + 17 = 317 seconds ago, which is cut down to 5 minutes. The name carries a
  // direction mark, a line break and outer blanks; it has to come out as "Vada", because a line
  // break left in it would split the hover text, which uses one line per session.
  json vada = {{"state", "live"}, {"name", " Va\u202Eda\n "}, {"since", (now - 5 * 60 - 17) * 1000}};
  json ben = {{"state", "pending"}, {"name", "Ben"}};
  // No name but a known kind: the label then names the kind and puts the word for unknown in
  // brackets.
  json corvo = {{"state", "pending"}, {"kind", "corvo"}};
  auto b = app_org::sessions_badge({{"sessions", {vada, ben, corvo}}}, now);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->headline, "1 aktiv");
  EXPECT_EQ(b->hover, "Vada – seit 5 min\nBen – wartet auf Bestätigung\nCorvo (Unbekannt) – wartet auf Bestätigung");
  // Pending sessions don't count as active. With no live one among them the headline says that a
  // connection is being made, where a zero would mislead.
  EXPECT_EQ(app_org::sessions_badge({{"sessions", {ben}}}, now)->headline, "verbindet …");
  // A start 600 seconds in the future, as two clocks that disagree can produce, is shown as 0
  // minutes and not as a negative time.
  json future = {{"state", "live"}, {"name", "Zed"}, {"since", (now + 600) * 1000}};
  // A "since" that is no number counts as 0, so the age is the whole clock: 1700000000 / 60 gives
  // 28333333 minutes. A name that is present is shown alone, without the kind.
  json named = {{"state", "live"}, {"kind", "corvo"}, {"name", "Corvo Eins"}, {"since", "x"}};
  // The bare 5 is no object. It still gets a line, as an unknown session that waits, and doesn't
  // throw or vanish.
  EXPECT_EQ(app_org::sessions_badge({{"sessions", {future, named, 5}}}, now)->hover,
            "Zed – seit 0 min\nCorvo Eins – seit 28333333 min\nUnbekannt – wartet auf Bestätigung");
  // An empty list and a value that is no list both give no badge at all, which differs from a
  // badge with a zero.
  EXPECT_FALSE(app_org::sessions_badge({{"sessions", json::array()}}, now));
  EXPECT_FALSE(app_org::sessions_badge({{"sessions", "x"}}, now));
  i18n::set_language(i18n::kEnglish);
  EXPECT_EQ(app_org::sessions_badge({{"sessions", {future, future}}}, now)->headline, "2 active");

  // Only the own table shows the badge.
  app_org::PageState page;
  page.data.me = kAdmin;
  page.data.devices = {{{"vnid", "1"}, {"own_org", true}, {"sessions", {vada}}}};
  Actions acts;
  EXPECT_TRUE(has(frame([&] { app_org::devices_tab(page, acts, now); }), "1 active"));
  // Without "own_org" the same PC moves to the table of shared ones. Its sessions are still in the
  // data, so what hides the badge is the table and not missing data.
  page.data.devices[0].erase("own_org");
  EXPECT_FALSE(has(frame([&] { app_org::devices_tab(page, acts, now); }), "active"));
}

TEST_F(OrgPage, SetupAndAuditTabsDrawTheirRowsAndAppendTheRevoke) {
  app_org::PageState page;
  // A "max_uses" of 0 means without limit, so two uses read "2 / ∞". The claimed PC's name holds a
  // direction mark that must not reach the screen.
  page.data.inbox = {{"pending", {{{"code", "AB12CD34"}, {"name_hint", "Kasse"}, {"max_uses", 0}, {"uses", 2}, {"at", 1}}}},
                     {"claimed", {{{"name", "Kasse\u202E 1"}, {"id", "123456789"}, {"at", 2}}}}};
  page.setup.created = app_org::SetupForm::Created{"AB12CD34", "https://r/vn/setup/AB12CD34", false};
  app_org::Actions acts;
  Draw setup = [&] { app_org::setup_tab(page, acts); };
  auto lines = frame(setup);
  EXPECT_TRUE(has(lines, "Setup-Code AB12CD34"));
  EXPECT_TRUE(has(lines, "2 / ∞"));
  EXPECT_TRUE(has(lines, "Gerade eingerichtet"));
  EXPECT_TRUE(has(lines, "Kasse 1"));
  EXPECT_TRUE(has(lines, "123 456 789"));
  ASSERT_TRUE(click("Ungültig machen", setup));
  ASSERT_EQ(acts.size(), 1u);
  auto post = std::get<app_org::Post>(acts[0]);
  EXPECT_EQ(post.path, "setup/revoke");
  // The code alone identifies what is revoked; the row's hint and counters stay out of the
  // request.
  EXPECT_EQ(post.body, json({{"code", "AB12CD34"}}));
  EXPECT_EQ(post.success, "Code ungültig gemacht.");

  // An inbox that is null, as before anything was loaded, must be drawn like an empty one: the
  // list of open codes says there are none, and the heading for claimed PCs is left out.
  page.data.inbox = nullptr;
  lines = frame(setup);
  EXPECT_TRUE(has(lines, "Keine."));
  EXPECT_FALSE(has(lines, "Gerade eingerichtet"));

  auto audit = frame([&] { app_org::audit_tab(page); });
  EXPECT_TRUE(has(audit, "Noch nichts protokolliert."));
  // An entry with neither an e-mail nor a user number was caused by the PC, and the action key is
  // turned into a readable text. The target ID is expected here without grouping.
  page.data.entries = {{{"at", 1000}, {"email", ""}, {"user_id", 0}, {"action", "device.enroll"}, {"target", "123456789"}}};
  audit = frame([&] { app_org::audit_tab(page); });
  EXPECT_TRUE(has(audit, "der PC selbst") && has(audit, "PC eingerichtet") && has(audit, "123456789"));
}

// Covers the helpers behind the group rows and both dialogs. They change the caller's text or
// close flag through references and report requests through acts, so each step checks both sides.
TEST_F(OrgPage, GroupRowDialogsAndRightLabels) {
  Actions acts;
  std::string name = "   ";
  // A blank name is refused without touching the input: the return value is false, the three
  // blanks stay and nothing is appended.
  EXPECT_FALSE(app_org::create_group(name, acts));
  EXPECT_EQ(name, "   ");
  EXPECT_TRUE(acts.empty());
  name = "  Kassen ";
  // On success the name is trimmed for the request and the input is emptied, ready for the next
  // group.
  EXPECT_TRUE(app_org::create_group(name, acts));
  EXPECT_EQ(name, "");
  ASSERT_EQ(acts.size(), 1u);
  auto post = std::get<app_org::Post>(acts[0]);
  EXPECT_EQ(post.path, "org/group/create");
  EXPECT_EQ(post.body, json({{"name", "Kassen"}}));
  EXPECT_EQ(post.success, "Gruppe angelegt.");

  // A pending request lists the prompt text, the path, the "third" text and the body. The rename
  // keeps the body and sets "name" in it: here the key is missing and is added, in the next one
  // "alt" is replaced while the id stays.
  app_org::Pending only_vnid{"Neuer Name", "org/device/rename", "alt", {{"vnid", "1"}}};
  EXPECT_EQ(app_org::rename_post(only_vnid, " Neu ").body, json({{"vnid", "1"}, {"name", "Neu"}}));
  app_org::Pending with_name{"p", "org/group/rename", "", {{"id", 3}, {"name", "alt"}}};
  auto renamed = app_org::rename_post(with_name, "neu");
  EXPECT_EQ(renamed.body, json({{"id", 3}, {"name", "neu"}}));
  EXPECT_EQ(renamed.success, "Gespeichert.");

  // The confirmation's "Ja" posts the pending request and closes.
  acts.clear();
  app_org::Pending question{"Wirklich?", "org/device/remove", "Entfernt.", {{"vnid", "1"}}};
  bool close = false;
  // The dialog reports through acts and close and doesn't send anything itself. The caller has to
  // stop drawing it once close is true.
  ASSERT_TRUE(click("Ja", [&] { app_org::confirm_dialog(question, acts, close); }));
  EXPECT_TRUE(close);
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(std::get<app_org::Post>(acts[0]).path, "org/device/remove");
  EXPECT_EQ(std::get<app_org::Post>(acts[0]).success, "Entfernt.");
  // The rename's "Speichern" is disabled for a blank name.
  acts.clear();
  close = false;
  std::string blank = "  ";
  // The click returns true because the button was drawn; that says nothing about whether it
  // reacted. That it is disabled shows in the empty acts and in close staying false.
  ASSERT_TRUE(click("Speichern", [&] { app_org::rename_dialog(only_vnid, blank, acts, close); }));
  EXPECT_TRUE(acts.empty());
  EXPECT_FALSE(close);

  // Keys are compared exactly, so "View" with a capital is unknown and gives "?" in both
  // languages.
  struct Case {
    const char* key;
    const char* de;
    const char* en;
  } labels[] = {{"view", "Ansehen", "Show"},        {"control", "Steuern", "Control"},
                {"files", "Dateien", "Files"},      {"share", "Weitergeben", "Share further"},
                {"unattended", "PC-Einstellungen", "PC settings"}, {"View", "?", "?"}};
  // The language is looked up at each call, so the same key can be asked twice in a row with a
  // switch in between.
  for (const auto& c : labels) {
    i18n::set_language(i18n::kGerman);
    EXPECT_EQ(org::right_label(c.key), c.de);
    i18n::set_language(i18n::kEnglish);
    EXPECT_EQ(org::right_label(c.key), c.en);
  }
}

}  // namespace

namespace {

// Background results land in the slot, and console_update takes them out and changes the console.
// Clicks arrive as actions through handle_actions. What reaches outside the console goes through
// the owner's callbacks, which are recorded here in clip and opened.
TEST(OrgConsole, ResultsAndActionsReachTheNoticeLineAndTheDialogs) {
  app_org::Console c;
  std::string clip;
  std::vector<std::string> opened;
  app_org::Owner o;  // nobody signed in: nothing goes to a relay
  o.set_clipboard = [&](const std::string& t) { clip = t; };
  // The mark "+t" tells an opening with a ticket from one without, so a single list of strings can
  // check both the ID and the way it was opened.
  o.open_pc = [&](const std::string& id, const std::optional<std::string>& t) { opened.push_back(id + (t ? "+t" : "")); };

  c.page.tab = org::OrgTab::Audit;
  org::OrgData d;
  d.me = {{"is_admin", true}};
  // Each result is followed by its own console_update before the next one is set, so every outcome
  // can be checked by itself.
  c.slot->set(org::Loaded{d, org::OrgTab::Audit});
  app_org::console_update(c, o);
  EXPECT_EQ(c.loaded, org::OrgTab::Audit);
  EXPECT_TRUE(app_org::is_admin(c.page.data.me));
  // A notice forgets the loaded tab so it loads again; a failure marks it loaded.
  c.slot->set(org::Notice{"Gespeichert."});
  app_org::console_update(c, o);
  EXPECT_EQ(c.notice, "Gespeichert.");
  EXPECT_FALSE(c.notice_error);
  EXPECT_FALSE(c.loaded);
  // The failure comes from no particular tab; the one marked as loaded is the tab now open, which
  // is Audit. Its text goes unchanged to the notice line, this time flagged as an error.
  c.slot->set(org::Failed{"HTTP 500"});
  app_org::console_update(c, o);
  EXPECT_EQ(c.notice, "HTTP 500");
  EXPECT_TRUE(c.notice_error);
  EXPECT_EQ(c.loaded, org::OrgTab::Audit);
  c.slot->set(org::SetupCreated{"AB12CD", "https://r/vn/setup/AB12CD", "Code erstellt, Link kopiert.", false});
  app_org::console_update(c, o);
  // The link goes to the clipboard, not the code, which fits the message that comes with the
  // result.
  EXPECT_EQ(clip, "https://r/vn/setup/AB12CD");

  // One batch with six kinds of action, handled in a single call. Confirm and Rename fill separate
  // dialog slots, so neither replaces the other, and the copied ID replaces the setup link still
  // in clip.
  app_org::Actions acts;
  acts.push_back(app_org::SwitchTab{org::OrgTab::Groups});
  acts.push_back(app_org::Confirm{{"Wirklich?", "org/group/delete", "Gelöscht.", {{"id", 1}}}});
  acts.push_back(app_org::Rename{{"Neuer Name", "org/group/rename", "Kassen", {{"id", 1}}}});
  acts.push_back(app_org::Copy{"123 456 789"});
  acts.push_back(app_org::RemoteControl{"123456789"});
  acts.push_back(app_org::Reload{});
  app_org::handle_actions(c, o, std::move(acts));
  EXPECT_EQ(c.page.tab, org::OrgTab::Groups);
  ASSERT_TRUE(c.confirm);
  EXPECT_EQ(c.confirm->path, "org/group/delete");
  ASSERT_TRUE(c.rename);
  // The input is filled from the request's "third" text, so the user edits the present name.
  EXPECT_EQ(c.rename_name, "Kassen");
  EXPECT_EQ(clip, "123 456 789");
  EXPECT_EQ(opened, std::vector<std::string>{"123456789"}) << "without a session the PC opens the ordinary way";
  EXPECT_TRUE(c.page.data.me.is_null()) << "a reload forgets who the user is";
  EXPECT_EQ(c.notice, "");
}

}  // namespace

namespace {

// These tests have no fixture, so the language is set by hand before texts are compared and again
// after the switch to English further down.
TEST(OrgAdminTabs, AuditRowsAndOpenCodes) {
  i18n::set_language(i18n::kGerman);
  EXPECT_EQ(app_org::audit_action_label("device.enroll"), "PC eingerichtet");
  EXPECT_EQ(app_org::audit_action_label("share.transfer"), "Freigaben übergeben");
  EXPECT_EQ(app_org::audit_action_label("Device.Enroll"), "Device.Enroll") << "compared exactly, shown as it stands";
  EXPECT_EQ(app_org::audit_who({{"email", "ilse@ostwerk.de\u202E"}, {"user_id", 4}}), "ilse@ostwerk.de");
  // The fallback runs from e-mail to user number to the PC: an empty e-mail with number 4 gives
  // "#4", and 0 or a missing number gives the words for the PC.
  EXPECT_EQ(app_org::audit_who({{"email", ""}, {"user_id", 4}}), "#4");
  EXPECT_EQ(app_org::audit_who({{"user_id", 0}}), "der PC selbst");
  std::string long_detail;
  for (int i = 0; i < 100; ++i) long_detail += "ä";  // 200 bytes, 100 characters
  // The limit is 180 bytes, not characters. At two bytes for each "ä" that leaves 90 of the 100,
  // and as 180 is even the cut falls between two characters.
  EXPECT_EQ(app_org::audit_detail({{"detail", long_detail}}), long_detail.substr(0, 180));
  EXPECT_EQ(app_org::uses_text(2, 0), "2 / ∞");
  EXPECT_EQ(app_org::uses_text(1, 25), "1 / 25");
  // The count is held between 0 and 25. The lower bound has to be applied before the value becomes
  // unsigned, since -3 would otherwise turn into a huge number.
  EXPECT_EQ(app_org::clamp_count(-3), 0u);
  EXPECT_EQ(app_org::clamp_count(99), 25u);
  i18n::set_language(i18n::kEnglish);
  EXPECT_EQ(app_org::audit_action_label("group.items"), "Group changed");
  EXPECT_EQ(app_org::audit_who(json::object()), "the PC itself");
  i18n::set_language(i18n::kGerman);

  // A password of three characters (six bytes) is refused in the notice line, nothing is sent.
  app_org::Console c;
  // The outer blanks are dropped first and characters are counted, not bytes. Counting the six
  // bytes or the blanks would let this password pass the minimum of four.
  c.page.setup.password = " äöü ";
  app_org::Actions acts{app_org::CreateSetupCode{}};
  app_org::handle_actions(c, app_org::Owner{}, std::move(acts));
  EXPECT_EQ(c.notice, "Passwort zu kurz (min. 4 Zeichen)");
  EXPECT_TRUE(c.notice_error);
  // Four characters are just enough. The count of 0 is passed on as it stands and isn't raised to
  // 1, because 0 stands for unlimited uses.
  c.page.setup.password = "äöüß";
  c.page.setup.count = 0;
  auto body = app_org::setup_request(c.page.setup);
  ASSERT_TRUE(std::holds_alternative<json>(body));
  EXPECT_EQ(std::get<json>(body)["max_uses"], 0);
}

}  // namespace

namespace {

// ---- Share form ----

TEST(OrgShareForm, EndDatesCountToTheLastMillisecondOfTheLocalDay) {
  // Midnight after 31.12.2030 is 1924992000 seconds in UTC. One millisecond less is 1924991999999,
  // and an offset of 3600 takes off another 3600000, which gives 1924988399999. The 31st of
  // February runs three days past the 28th and so ends with 3 March. A plus sign is accepted; a
  // minus sign, a day 0, a month 13, the year 1999 and an empty or surplus part give no date.
  struct Case {
    const char* until;
    int64_t gmtoff;
    std::optional<uint64_t> ms;
  } cases[] = {
      {"31.12.2030", 3600, 1924988399999},      {"31-12-2030", 3600, 1924988399999},
      {" 2030-12-31 ", 3600, 1924988399999},    {"2030.12.31", 3600, 1924988399999},
      {"31.12.2030", 0, 1924991999999},         {"+31.+12.2030", 3600, 1924988399999},
      {"31.02.2030", 3600, 1898809199999},  // rolls into March
      {"31.12.1999", 3600, std::nullopt},       {"1.13.2030", 3600, std::nullopt},
      {"0.5.2030", 3600, std::nullopt},         {"31.12", 3600, std::nullopt},
      {"morgen", 3600, std::nullopt},           {"", 3600, std::nullopt},
      {"31..2030", 3600, std::nullopt},         {"31.12.2030.1", 3600, std::nullopt},
      {"3l.12.2030", 3600, std::nullopt},       {"-31.12.2030", 3600, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(app_org::share_end_ms(c.until, c.gmtoff), c.ms) << c.until;

  // The offset is the local time's at the click, as TZ says.
  testsupport::EnvGuard tz{"TZ"};
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(app_org::local_gmtoff_now(), 0);
  // In POSIX notation the sign is reversed: "XYZ-2" lies two hours east of UTC, hence +7200. The C
  // library takes up a changed TZ with tzset.
  setenv("TZ", "XYZ-2", 1);
  tzset();
  EXPECT_EQ(app_org::local_gmtoff_now(), 7200);
  // With TZ gone, tzset returns to the system's own zone, so the made-up one doesn't stay active
  // in the C library.
  unsetenv("TZ");
  tzset();
}

TEST(OrgShareForm, SubmitChecksTheAddressThenTheRightsAndSendsOnlyAllowedOnes) {
  i18n::set_language(i18n::kGerman);
  app_org::ShareForm f;
  const json tmpl = {{"parent_id", 5}};
  const std::optional<std::vector<std::string>> only_view = std::vector<std::string>{"view"};
  // With neither an address nor a right there are two reasons to refuse, so the message shows
  // which check comes first.
  f.rights.clear();
  EXPECT_EQ(std::get<std::string>(app_org::share_submit(f, tmpl, std::nullopt, 0)), "Bitte eine E-Mail-Adresse eingeben.")
      << "the address is checked first";
  f.email = " tomas@ostwerk.de ";
  EXPECT_EQ(std::get<std::string>(app_org::share_submit(f, tmpl, std::nullopt, 0)), "Bitte mindestens ein Recht wählen.");
  // "control" is ticked but isn't among the allowed rights. Filtering runs before the check for an
  // empty choice, so nothing is left and the form is refused.
  f.rights = {"control"};
  EXPECT_EQ(std::get<std::string>(app_org::share_submit(f, tmpl, only_view, 0)), "Bitte mindestens ein Recht wählen.")
      << "a right the share did not bring is not sent";
  // Just "view" survives: "bogus" is no known right, and the other two are not in only_view.
  f.rights = {"share", "control", "view", "bogus"};
  f.until = "31.12.2030";
  auto post = std::get<app_org::Post>(app_org::share_submit(f, tmpl, only_view, 3600));
  EXPECT_EQ(post.path, "org/share");
  EXPECT_EQ(post.success, "Geteilt.");
  // nlohmann::json keeps object keys sorted, so the dumped text is stable and can be compared
  // whole. The template's parent_id is carried into the body, and the address is trimmed.
  EXPECT_EQ(post.body.dump(), R"({"expires_at":1924988399999,"parent_id":5,"rights":["view"],"target_email":"tomas@ostwerk.de","target_kind":"user"})");
  f.target_kind = 1;
  f.until = "bald";
  post = std::get<app_org::Post>(app_org::share_submit(f, {{"group_id", 3}}, std::nullopt, 0));
  // The rights come from a std::set, which would yield control, share, view. The request has view,
  // control, share, so the order is set by the function, and "bogus" is dropped even when no limit
  // on the rights is given.
  EXPECT_EQ(post.body.dump(), R"({"group_id":3,"rights":["view","control","share"],"target_email":"tomas@ostwerk.de","target_kind":"org"})")
      << "the fixed order; an unreadable date sends no end";
}

}  // namespace

namespace {

// Builds an entry by assigning its fields one by one, so members not named here, such as the
// deleted mark, keep their defaults. Entries with a larger "at" count as newer when lists are
// merged.
teamviewer::Entry tv_entry(std::string id, std::string name, std::string group = "", std::string note = "",
                           uint64_t at = 0) {
  teamviewer::Entry e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.group = std::move(group);
  e.note = std::move(note);
  e.at = at;
  return e;
}

// ---- Groups: add form, sections ----

json group(uint64_t id, json items, bool own = true) {
  return {{"id", id}, {"name", "Kassen"}, {"own", own}, {"items", std::move(items)}};
}

TEST(OrgGroups, AddCandidatesSkipWhatTheGroupHoldsAndAChosenEntryWinsOverATypedId) {
  std::vector<json> devices = {{{"vnid", "123456789"}, {"name", ""}, {"own_org", true}},
                               {{"vnid", "222333444"}, {"name", "Kasse 2"}, {"own_org", true}},
                               {{"vnid", "555666777"}, {"name", "Fremd"}, {"own_org", false}}};
  std::vector<teamviewer::Entry> tv = {tv_entry("111222333", "Lager", "", "", 0), tv_entry("999888777", "", "", "", 0)};
  json g = group(3, json::array({{{"kind", "vn"}, {"ref", "222333444"}}, {{"kind", "tv"}, {"ref", "111222333"}}}));
  // Starts at a value the function can't return for this data, so an output left unset would be
  // noticed. The result is how many PCs stand at the front of the list before the TeamViewer
  // entries begin.
  size_t own = 99;
  auto c = app_org::add_candidates(devices, tv, g, own);
  // Of five entries two remain: 222333444 and 111222333 are already in the group, and 555666777
  // belongs to another organisation.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(own, 1u);
  // The key is kind, ID and name joined by colons. An empty name still leaves the last colon in
  // place.
  EXPECT_EQ(c[0].first, "vn:123456789:");
  EXPECT_EQ(c[0].second, "123 456 789  123 456 789") << "a PC without a name shows its ID twice";
  EXPECT_EQ(c[1].first, "tv:999888777:");
  EXPECT_EQ(c[1].second, "TeamViewer · 999 888 777  999 888 777");

  // A chosen key is split at the first two colons, so the name "Kasse: Nord" keeps its own colon,
  // and "tv:5" without a name part is accepted with an empty one. Typed text is reduced to its
  // digits: "12-34-56" gives six and passes, "12345" has five and is refused. For typed IDs the
  // flag selects the kind.
  struct Case {
    app_org::GroupAddForm form;
    const char* item;  // nullptr: refused
  } cases[] = {
      {{"vn:123456789:Kasse: Nord", "987654", false}, R"({"kind":"vn","name":"Kasse: Nord","ref":"123456789"})"},
      {{"tv:5", "", false}, R"({"kind":"tv","name":"","ref":"5"})"},
      {{"", "12-34-56", false}, R"({"kind":"vn","name":"","ref":"123456"})"},
      {{"", " r 123 456 789", true}, R"({"kind":"tv","name":"","ref":"123456789"})"},
      {{"", "12345", false}, nullptr},
      {{"", "abcdefgh", true}, nullptr},
  };
  for (const auto& k : cases) {
    auto r = app_org::add_item(k.form);
    if (k.item) EXPECT_EQ(std::get<json>(r).dump(), k.item) << k.form.id_text;
    else EXPECT_EQ(std::get<std::string>(r), "Bitte einen Eintrag wählen oder eine ID eingeben.") << k.form.id_text;
  }
}

// Walks one group section through ownership, role and received rights, then through its buttons
// and its two forms. page and acts are shared by the whole test, so acts is cleared and the
// refusal reset between steps that check them.
TEST_F(OrgPage, GroupSectionsOfferFormsAndButtonsByOwnershipRoleAndRights) {
  testsupport::TempDir cfg{"od-org-groups"};
  testsupport::EnvGuard env{"VN_CONFIG"};
  setenv("VN_CONFIG", cfg.path.c_str(), 1);  // an empty TeamViewer list
  app_org::PageState page;
  page.data.me = kAdmin;
  Actions acts;
  // One item of each handled kind and one of an unknown kind "xx". All four count as entries, so
  // the unknown one is not silently left out of the total.
  const json items = json::array({{{"kind", "vn"}, {"ref", "123456789"}, {"name", "Kasse\u202E 1"}, {"own_org", true},
                                   {"online", true}, {"rights", {"view", "control"}}},
                                  {{"kind", "rdp"}, {"ref", "10.0.0.1"}, {"name", "Server"}},
                                  {{"kind", "tv"}, {"ref", "r 111 222 333"}, {"name", "Lager"}},
                                  {{"kind", "xx"}, {"ref", "kein"}, {"name", "Alt"}}});
  json own = group(3, items);
  // Received groups differ in what lets them be shared further: this one has the "share" right and
  // no share number, the next has a number but not the right, and the third has neither.
  json received_share = {{"id", 8}, {"name", "Fremd"}, {"own", false}, {"items", json::array()},
                         {"shared_rights", {"view", "share"}}, {"share_id", 0}};
  json received_plain = {{"id", 9}, {"name", "Nur sehen"}, {"own", false}, {"items", json::array()},
                         {"shared_rights", {"view"}}, {"share_id", 12}, {"expires_at", 1924988399999}};
  json received_no_id = received_plain;
  received_no_id["share_id"] = 0;
  // The last two arguments are ownership and admin role. They decide what is offered, even where
  // page.data.me still holds the admin and false is passed for the role.
  Draw draw = [&] {
    app_org::group_section(page, acts, own, true, true);
    app_org::group_section(page, acts, received_share, false, true);
    app_org::group_section(page, acts, received_plain, false, true);
  };
  auto lines = frame(draw);
  EXPECT_TRUE(has(lines, "4 Einträge"));
  EXPECT_TRUE(has(lines, "Kasse 1")) << "names are cleaned";
  EXPECT_FALSE(has(lines, "\u202E"));
  EXPECT_TRUE(has(lines, "fremder PC - nur Eintrag"));
  EXPECT_TRUE(has(lines, "über TeamViewer"));
  EXPECT_TRUE(has(lines, "Erhaltene Rechte:"));
  EXPECT_TRUE(has(lines, "bis ")) << "the received share's end";
  // Form names are built from a letter and a number: "a" and "g" with the group's id, "p" and "m"
  // with the share's. The same keys later find the stored input in add_forms and share_forms.
  EXPECT_TRUE(ui::find_item("add-submit:a3") && ui::find_item("share-submit:g3"));
  EXPECT_TRUE(ui::find_item("share-submit:p0")) << "\"share\" received: the p form, even with share_id 0";
  EXPECT_TRUE(ui::find_item("share-submit:m12")) << "an admin without \"share\": the m form";
  EXPECT_TRUE(ui::find_item("share-right:p0:view") && !ui::find_item("share-right:p0:control"))
      << "only the rights received are offered";
  // Each exclusion gets a frame of its own, because the lookup answers for the items drawn last;
  // in the shared frame above another group's form could be found.
  frame([&] { app_org::group_section(page, acts, received_no_id, false, true); });
  EXPECT_FALSE(ui::find_item("share-submit:m0")) << "no m form without a share number";
  frame([&] { app_org::group_section(page, acts, received_plain, false, false); });
  EXPECT_FALSE(ui::find_item("share-submit:m12")) << "a member gets no m form";

  // A member sees an own group without forms and without remove buttons.
  auto member = frame([&] { app_org::group_section(page, acts, own, true, false); });
  EXPECT_FALSE(ui::find_item("add-submit:a3") || ui::find_item("share-submit:g3"));
  EXPECT_FALSE(has(member, "Aus der Gruppe entfernen"));
  EXPECT_FALSE(has(member, "Löschen"));
  EXPECT_TRUE(has(member, "Fernsteuern"));

  // TeamViewer: only a valid ID, and only its digits, go to the launcher.
  std::vector<std::string> launched;
  // The launcher succeeds on its first call and fails on later ones, so the order of the clicks
  // below matters. An ID refused before the launcher is reached doesn't count as a call.
  page.launch_teamviewer = [&](std::string_view id, bool ft) -> base::Status {
    launched.push_back(std::string(id) + (ft ? "+ft" : ""));
    if (launched.size() == 1) return base::ok();
    return base::fail("TeamViewer ist auf diesem Computer nicht installiert.");
  };
  acts.clear();
  json spaced_tv = group(6, json::array({{{"kind", "tv"}, {"ref", "r 111-222-333"}, {"name", "Lager"}}}));
  ASSERT_TRUE(click("Verbinden", [&] { app_org::group_section(page, acts, spaced_tv, true, true); }));
  EXPECT_EQ(launched, std::vector<std::string>{"111222333"});
  EXPECT_FALSE(page.refusal);
  json bad_tv = group(5, json::array({{{"kind", "tv"}, {"ref", "kein"}, {"name", "Alt"}}}));
  ASSERT_TRUE(click("Verbinden", [&] { app_org::group_section(page, acts, bad_tv, true, true); }));
  EXPECT_EQ(launched.size(), 1u) << "an ID that is none starts nothing";
  EXPECT_EQ(page.refusal, "Ungültige TeamViewer-ID");
  page.refusal.reset();
  // This is the second call that gets through, so the launcher fails, and its text becomes the
  // refusal shown on the page.
  json one_tv = group(4, json::array({{{"kind", "tv"}, {"ref", "111222333"}, {"name", "Lager"}}}));
  ASSERT_TRUE(click("Verbinden", [&] { app_org::group_section(page, acts, one_tv, true, true); }));
  EXPECT_EQ(page.refusal, "TeamViewer ist auf diesem Computer nicht installiert.") << "the launcher's error";
  page.refusal.reset();
  ASSERT_TRUE(click("ID kopieren", [&] { app_org::group_section(page, acts, one_tv, true, true); }));
  ASSERT_EQ(acts.size(), 1u);
  // What is copied is grouped for reading, while the request to remove the entry a few lines on
  // carries the reference exactly as stored.
  EXPECT_EQ(std::get<app_org::Copy>(acts[0]).text, "111 222 333");
  acts.clear();
  ASSERT_TRUE(click("Aus der Gruppe entfernen", [&] { app_org::group_section(page, acts, one_tv, true, true); }));
  ASSERT_EQ(acts.size(), 1u);
  auto post = std::get<app_org::Post>(acts[0]);
  EXPECT_EQ(post.path, "org/group/items");
  EXPECT_EQ(post.body.dump(), R"({"id":4,"remove":[{"kind":"tv","ref":"111222333"}]})");
  acts.clear();
  ASSERT_TRUE(click("Löschen", [&] { app_org::group_section(page, acts, one_tv, true, true); }));
  ASSERT_EQ(acts.size(), 1u);
  // Deleting a group also ends its shares, so it asks first, while taking out a single entry was
  // posted at once.
  auto del = std::get<app_org::Confirm>(acts[0]);
  EXPECT_EQ(del.text, "Gruppe Kassen löschen? Alle Freigaben dieser Gruppe enden.");
  EXPECT_EQ(del.path, "org/group/delete");
  EXPECT_EQ(del.body.dump(), R"({"id":4})");
  acts.clear();

  // The add form: refused input stays, a typed ID goes and the form empties.
  page.add_forms["a4"] = {"", "12345", false};
  ASSERT_TRUE(click("add-submit:a4", [&] { app_org::group_section(page, acts, one_tv, true, true); }));
  EXPECT_TRUE(acts.empty());
  EXPECT_EQ(page.refusal, "Bitte einen Eintrag wählen oder eine ID eingeben.");
  EXPECT_EQ(page.add_forms["a4"].id_text, "12345");
  page.refusal.reset();
  page.add_forms["a4"] = {"", "12-34-56", true};
  ASSERT_TRUE(click("add-submit:a4", [&] { app_org::group_section(page, acts, one_tv, true, true); }));
  ASSERT_EQ(acts.size(), 1u);
  post = std::get<app_org::Post>(acts[0]);
  EXPECT_EQ(post.body.dump(), R"({"add":[{"kind":"tv","name":"","ref":"123456"}],"id":4})");
  EXPECT_EQ(post.success, "Hinzugefügt.");
  // The flag is cleared together with the text, so the next typed ID counts as a PC's again until
  // the box is ticked.
  EXPECT_TRUE(page.add_forms["a4"].id_text.empty() && !page.add_forms["a4"].teamviewer);
  acts.clear();

  // The share form: a new one ticks view and control; a submit empties the texts, keeps the ticks.
  page.share_forms["g4"].email = " tomas@ostwerk.de ";
  page.share_forms["g4"].until = "31.12.2030";
  ASSERT_TRUE(click("share-submit:g4", [&] { app_org::group_section(page, acts, one_tv, true, true); }));
  ASSERT_EQ(acts.size(), 1u);
  post = std::get<app_org::Post>(acts[0]);
  EXPECT_EQ(post.body["rights"], json({"view", "control"}));
  EXPECT_EQ(post.body["target_email"], "tomas@ostwerk.de");
  // The value itself isn't compared, because it depends on the local offset at the moment of the
  // click. The test above pins the calculation with a fixed offset.
  EXPECT_TRUE(post.body.contains("expires_at"));
  EXPECT_TRUE(page.share_forms["g4"].email.empty() && page.share_forms["g4"].until.empty());
  EXPECT_EQ(page.share_forms["g4"].rights, (std::set<std::string>{"view", "control"}));
  acts.clear();
  // The same button again: the first submit emptied the address, so this one is refused although
  // the rights are still ticked.
  ASSERT_TRUE(click("share-submit:g4", [&] { app_org::group_section(page, acts, one_tv, true, true); }));
  EXPECT_TRUE(acts.empty());
  EXPECT_EQ(page.refusal, "Bitte eine E-Mail-Adresse eingeben.");
}

}  // namespace

namespace {

// ---- Shares tab ----

TEST(OrgShares, OrphanedCreatorsTextsAndTransfers) {
  std::vector<json> shares = {
      {{"id", 1}, {"group_id", 3}, {"group_name", "Kassen"}, {"parent_id", 2}, {"target_email", "a@b.de"},
       {"orphaned", true}, {"created_by", 9}},
      {{"id", 2}, {"vnid", "123456789"}, {"target_kind", "org"}, {"target_id", 12}, {"orphaned", true},
       {"created_by", 4}},
      {{"id", 3}, {"vnid", ""}, {"target_kind", "Org"}, {"target_id", 5}, {"orphaned", true}, {"created_by", 9}},
      {{"id", 4}, {"vnid", "123456789"}, {"installer", true}, {"orphaned", true}, {"created_by", 1}},
      {{"id", 5}, {"vnid", "1"}, {"orphaned", true}},
  };
  // The orphaned list isn't split off from the ordinary one: shares 1, 2, 3 and 5 stand in both.
  // The installer's share 4 is in neither, even though it is marked as orphaned, and so its
  // creator 1 is missing from the creators.
  auto v = app_org::shares_view(shares);
  EXPECT_EQ(v.ordinary.size(), 4u) << "installers' rights are never ordinary shares";
  EXPECT_EQ(v.orphaned.size(), 4u);
  EXPECT_EQ(v.installers.size(), 1u);
  EXPECT_EQ(v.creators, (std::vector<uint64_t>{0, 4, 9})) << "sorted, once each, 0 for a missing creator";
  // A share with a parent was passed on by someone who had received it, and the text says so. A PC
  // without an ID keeps the bare prefix.
  EXPECT_EQ(app_org::share_what(shares[0]), "Gruppe Kassen (weitergegeben)");
  EXPECT_EQ(app_org::share_what(shares[1]), "PC 123 456 789");
  EXPECT_EQ(app_org::share_what(shares[2]), "PC ");
  // An e-mail is preferred to the target's kind and number. Without one, the exact kind "org"
  // gives the organisation's number, and everything else "#" and the number, 0 if that is missing.
  EXPECT_EQ(app_org::share_to(shares[0]), "a@b.de");
  EXPECT_EQ(app_org::share_to(shares[1]), "Organisation Nr. 12");
  EXPECT_EQ(app_org::share_to(shares[2]), "#5") << "\"Org\" is no organisation target";
  EXPECT_EQ(app_org::share_to(json::object()), "#0");

  // Text without an "@" gets the same message as an empty input, and no request is built for any
  // creator.
  EXPECT_EQ(std::get<std::string>(app_org::transfer_posts(" ilse ", {4})), "Bitte eine E-Mail-Adresse eingeben.");
  // One request for each former creator, in the order given. The 0 for a missing creator is sent
  // like the others and not skipped. The {n} in the success text is still open at this stage.
  auto posts = std::get<std::vector<app_org::Post>>(app_org::transfer_posts(" ilse@ostwerk.de ", {0, 4}));
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].body.dump(), R"({"from_user_id":0,"to_email":"ilse@ostwerk.de"})");
  EXPECT_EQ(posts[1].body["from_user_id"], 4);
  EXPECT_EQ(posts[1].path, "org/shares/transfer");
  EXPECT_EQ(posts[1].success, "{n} Freigaben übergeben.");
}

TEST_F(OrgPage, SharesTabRevokesSharesWithAQuestionAndInstallersWithout) {
  app_org::PageState page;
  page.data.me = kAdmin;
  // One ordinary share whose creator is no longer a valid admin, and one installer's right.
  // Together they make all parts of the tab appear.
  page.data.shares = {{{"id", 1}, {"group_id", 3}, {"group_name", "Kassen"}, {"target_email", "a@b.de"},
                       {"rights", {"view"}}, {"orphaned", true}, {"created_by", 9}},
                      {{"id", 7}, {"vnid", "123456789"}, {"installer", true}, {"target_email", "ilse@ostwerk.de"},
                       {"created_at", 1700000000000}}};
  Actions acts;
  Draw draw = [&] { app_org::shares_tab(page, acts); };
  auto lines = frame(draw);
  EXPECT_TRUE(has(lines, "1 Freigaben ohne gültigen Admin"));
  EXPECT_TRUE(has(lines, "ohne Admin"));
  EXPECT_TRUE(has(lines, "unbegrenzt"));
  EXPECT_TRUE(has(lines, "Rechte der Einrichter"));
  // The address input is still empty, yet the action is appended: the tab passes on the creators,
  // and the address is checked when the console handles the action.
  ASSERT_TRUE(click("Übergeben", draw));
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(std::get<app_org::TransferShares>(acts[0]).user_ids, std::vector<uint64_t>{9});
  acts.clear();
  // Both kinds of row have a button with the same caption. Taking out the ordinary share leaves
  // just the installer's row, so the click by caption is unambiguous.
  page.data.shares.erase(page.data.shares.begin());
  lines = frame(draw);
  EXPECT_TRUE(has(lines, "Noch keine Freigaben."));
  ASSERT_TRUE(click("Zurücknehmen", draw));
  ASSERT_EQ(acts.size(), 1u);
  auto post = std::get<app_org::Post>(acts[0]);
  EXPECT_EQ(post.body.dump(), R"({"id":7})");
  EXPECT_EQ(post.success, "Zurückgenommen.");
  acts.clear();
  page.data.shares = {{{"id", 1}, {"group_id", 3}, {"group_name", "Kassen"}}};
  ASSERT_TRUE(click("Zurücknehmen", draw));
  ASSERT_EQ(acts.size(), 1u);
  // The same caption on an ordinary share leads to a question and not to a request, so the row's
  // kind decides how it is revoked.
  auto c = std::get<app_org::Confirm>(acts[0]);
  EXPECT_EQ(c.path, "org/share/revoke");
  EXPECT_EQ(c.third, "Zurückgenommen ({n}).");
}

// With a token set, opening a PC can first ask for a ticket. The cases chosen here end before that
// point: the own PC needs none, one request is already pending, and the address for the transfer
// is refused.
TEST(OrgConsole, ConnectAndTransferFollowTheirRules) {
  app_org::Console c;
  std::vector<std::string> opened;
  app_org::Owner o;
  o.token = "tok";
  o.relay_url = "ws://127.0.0.1:1/vn/ws";
  o.open_pc = [&](const std::string& id, const std::optional<std::string>& t) { opened.push_back(id + (t ? "+t" : "")); };
  o.is_own_id = [](const std::string& id) { return id == "999 888 777"; };
  // The own PC opens the ordinary way, without a ticket.
  app_org::handle_actions(c, o, {app_org::RemoteControl{"999 888 777"}});
  EXPECT_EQ(opened, std::vector<std::string>{"999 888 777"});
  EXPECT_FALSE(c.ticket);
  // A ticket on its way for the same digits is kept.
  auto [tx, rx] = base::channel<std::optional<std::string>>();
  c.ticket = org::TicketRequest{"123456789", std::move(rx)};
  // Other separators, same digits: "123-456-789" is the PC already being waited for, so no second
  // request is started.
  app_org::handle_actions(c, o, {app_org::RemoteControl{"123-456-789"}});
  // Sent after the click on purpose. Had the click put a new request in place, its receiver would
  // belong to another channel and the text would not arrive.
  tx.send(std::string("odt1.x"));
  ASSERT_TRUE(c.ticket);
  EXPECT_EQ(c.ticket->rx.try_recv(), std::optional<std::string>("odt1.x")) << "the pending request was not replaced";

  // The address is read from the page when the action is handled, since the action itself carries
  // just the creators.
  c.page.transfer_email = "kein-at";
  app_org::handle_actions(c, o, {app_org::TransferShares{{4}}});
  EXPECT_EQ(c.notice, "Bitte eine E-Mail-Adresse eingeben.");
  EXPECT_TRUE(c.notice_error);
}

}  // namespace

namespace {

// ---- TeamViewer tab ----

using teamviewer::Entry;

// Sections stand in the order in which their first entry appears, not by alphabet: B comes from
// entry 1, the label for no group from entry 2, A from entry 3.
TEST(OrgTeamViewer, SectionsFollowTheFirstEntryAndSearchFoldsTexts) {
  i18n::set_language(i18n::kGerman);
  std::vector<Entry> e = {tv_entry("1", "", "B", "", 0), tv_entry("2", "", "", "", 0),  tv_entry("3", "", "A", "", 0),
                          tv_entry("4", "", "B", "", 0), tv_entry("5", "", "  ", "", 0), tv_entry("6", "", " A", "", 0),
                          tv_entry("7", "", "Ohne Gruppe", "", 0)};
  auto s = app_teamviewer::sections(e);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].first, "B");
  EXPECT_EQ(s[0].second.size(), 2u);
  EXPECT_EQ(s[1].first, "Ohne Gruppe");
  EXPECT_EQ(s[1].second.size(), 3u) << "blank groups and the literal label share the section";
  EXPECT_EQ(s[2].first, "A");
  // A group name is compared as it stands, so " A" is a section of its own. Blanks are ignored
  // just where nothing else is in the name.
  EXPECT_EQ(s[3].first, " A");

  // The key drops blanks, hyphens, dots and underscores and makes letters small, the umlaut
  // included. The same folding applies to the search text and to the entry, or the two would not
  // meet.
  EXPECT_EQ(app_teamviewer::name_match_key(" Lab-Note.book_Ä "), "labnotebookä");
  Entry lab = tv_entry("123 456 789", "Lab Notebook", "Werk", "2. Stock", 0);
  // The queries hit name, group, note and ID. "2stock" finds "2. Stock", and "56 7" becomes 567,
  // which lies across two groups of 123456789. An empty search fits every entry.
  for (const char* q : {"", "notebook", "werk", "2stock", "123456", "56 7"})
    EXPECT_TRUE(app_teamviewer::entry_matches(app_teamviewer::name_match_key(q), lab)) << q;
  EXPECT_FALSE(app_teamviewer::entry_matches(app_teamviewer::name_match_key("kasse"), lab));
}

TEST(OrgTeamViewer, OutcomesMergeImportsAndKeepTheNewerOfEachSyncedEntry) {
  testsupport::TempDir cfg{"od-org-tv"};
  testsupport::EnvGuard env{"VN_CONFIG"};
  // Results are written to the list file at once, so the folder has to be set before the first one
  // is applied.
  setenv("VN_CONFIG", cfg.path.c_str(), 1);
  i18n::set_language(i18n::kGerman);
  teamviewer::TeamViewerPanel tv;
  tv.entries = {tv_entry("111222333", "Alt", "", "", 100), tv_entry("444555666", "Lager", "", "", 100),
                tv_entry("777888999", "Kasse", "", "", 100)};
  tv.import_open = true;
  tv.account_synced = true;
  // Two rows are equal to the list, one has a new name and two have unknown IDs, which makes 2 new
  // and 1 changed out of 5.
  std::vector<Entry> rows = {tv_entry("111222333", "Alt", "", "", 0),   tv_entry("444555666", "Lager neu", "", "", 0),
                             tv_entry("777888999", "Kasse", "", "", 0), tv_entry("100200300", "Neu 1", "", "", 0),
                             tv_entry("100200301", "Neu 2", "", "", 0)};
  teamviewer::apply_result(tv, teamviewer::Devices{rows}, 5000);
  EXPECT_EQ(tv.message, "5 Geräte von TeamViewer: 2 neu, 1 geändert.");
  EXPECT_FALSE(tv.import_open);
  // The import has changed the local list, so the mark for a finished account copy is taken back
  // and the tab will start another one.
  EXPECT_FALSE(tv.account_synced);

  tv.entries = {tv_entry("111222333", "Hier", "", "", 200), tv_entry("444555666", "Hier", "", "", 200)};
  // Each relay entry meets one rule: 199 against the local 200 loses, 200 against 200 wins, an ID
  // that isn't one is dropped although its time is the newest, and an unknown ID is added at the
  // end.
  teamviewer::apply_result(tv,
                           teamviewer::AccountList{{tv_entry("111222333", "Relay", "", "", 199),
                                                    tv_entry("444555666", "Relay", "", "", 200),
                                                    tv_entry("keine id", "Müll", "", "", 900),
                                                    tv_entry("555666777", "Neu", "", "", 1)}},
                           5000);
  ASSERT_EQ(tv.entries.size(), 3u);
  EXPECT_EQ(tv.entries[0].name, "Hier") << "an older relay entry loses";
  EXPECT_EQ(tv.entries[1].name, "Relay") << "an equal time takes the relay's";
  EXPECT_EQ(tv.entries[2].id, "555666777");
  EXPECT_EQ(teamviewer::load_list().entries.size(), 3u) << "saved";
  // These two outcomes carry no entries. They replace the message line and nothing else is
  // expected of them.
  teamviewer::apply_result(tv, teamviewer::NotSignedIn{}, 0);
  EXPECT_EQ(tv.message, "Nicht angemeldet - die Liste bleibt nur auf diesem PC.");
  teamviewer::apply_result(tv, teamviewer::Failed{"Relay meldet Fehler 500"}, 0);
  EXPECT_EQ(tv.message, "Relay meldet Fehler 500");
}

// One long session with the tab: signed out, an import after signing in, search, connecting, the
// row menu, removal and folding. The steps build on each other through the same list, so their
// order matters.
TEST_F(OrgPage, TeamViewerTabSyncsOnlySignedInAndCarriesOutTheRowsRequests) {
  testsupport::TempDir cfg{"od-org-tv-tab"};
  testsupport::EnvGuard env{"VN_CONFIG"};
  setenv("VN_CONFIG", cfg.path.c_str(), 1);
  app_teamviewer::WindowList list;
  auto& tv = list.panel;
  int exchanges = 0;  // account copies started; their bodies are not run here
  // The job is counted and dropped. Since it never runs, nothing ends it either, and busy stays
  // set until the test clears it.
  list.run = [&](std::function<void()>) { ++exchanges; };
  app_teamviewer::TabHooks h;
  h.now_s = 1'700'000'000;
  h.teamviewer_installed = [] { return false; };
  std::vector<std::string> clip;
  h.actions.copy_text = [&](const std::string& t) -> base::Status {
    clip.push_back(t);
    return base::ok();
  };
  std::vector<std::string> launched;
  h.actions.launch = [&](std::string_view id, bool ft) -> base::Status {
    launched.push_back(std::string(id) + (ft ? "+ft" : ""));
    return base::ok();
  };
  Draw draw = [&] { app_teamviewer::teamviewer_tab(list, h); };

  // Signed out with an empty list: the import box, no tree, nothing sent, no sync button.
  auto lines = frame(draw);
  // Signed out, the copy is marked as done without being started. The mark means that nothing is
  // waiting to be sent, not that something was.
  EXPECT_TRUE(tv.account_synced);
  EXPECT_EQ(exchanges, 0);
  EXPECT_TRUE(ui::find_item("tv-import:csv"));
  EXPECT_TRUE(ui::find_item("tv-import:load"));
  EXPECT_FALSE(ui::find_item("tv-sync"));
  EXPECT_TRUE(has(lines, "0 TeamViewer-Geräte"));
  EXPECT_TRUE(has(lines, "TeamViewer ist auf diesem Computer nicht installiert - ohne TeamViewer"));
  EXPECT_FALSE(has(lines, "Diese Verbindungen laufen über TeamViewer"));

  // Signed in: an import arrives and the account copy starts in the same frame.
  h.token = "tok";
  // Delivers a result the way a background task would; the next frame picks it up. Applying it
  // takes back the synced mark, and with the token now present that same frame starts the copy.
  teamviewer::finish_task(*tv.busy, *tv.result,
                          teamviewer::Devices{{tv_entry("111222333", "   ", "Werk", "", 0),
                                               tv_entry("444555666", "Lager", "Werk", "", 0),
                                               tv_entry("777888999", "Kasse", "Laden", "", 0)}});
  lines = frame(draw);
  EXPECT_EQ(exchanges, 1);
  EXPECT_TRUE(tv.busy->load());
  EXPECT_TRUE(ui::find_item("tv-sync"));
  EXPECT_TRUE(has(lines, "3 Geräte von TeamViewer: 3 neu, 0 geändert."));
  EXPECT_TRUE(ui::find_item("tv-section:Werk"));
  frame(draw);
  EXPECT_EQ(exchanges, 1) << "one copy at a time";
  // Ends the copy by hand. While busy is set no other one starts, and the removal further down is
  // expected to start its own.
  tv.busy->store(false);

  // The search hides rows, not the count.
  h.search = "kas";
  lines = frame(draw);
  EXPECT_TRUE(has(lines, "3 TeamViewer-Geräte"));
  EXPECT_FALSE(ui::find_item("tv-name:444555666"));
  EXPECT_TRUE(ui::find_item("tv-name:777888999"));
  h.search.clear();

  // Connect: a blank name shows the ID.
  ASSERT_TRUE(click("tv-connect:111222333", draw));
  EXPECT_EQ(launched, std::vector<std::string>{"111222333"});
  EXPECT_EQ(tv.message, "TeamViewer wird mit 111222333 verbunden …");
  // The row's menu: file transfer, then copy.
  ASSERT_TRUE(click("tv-row-menu:777888999", draw));
  ASSERT_TRUE(click("tv-menu:transfer", draw));
  EXPECT_EQ(launched.back(), "777888999+ft");
  EXPECT_EQ(tv.message, "TeamViewer wird mit Kasse verbunden …");
  ASSERT_TRUE(click("tv-row-menu:444555666", draw));
  ASSERT_TRUE(click("tv-menu:copy", draw));
  EXPECT_EQ(clip, std::vector<std::string>{"444 555 666"});
  EXPECT_EQ(tv.message, "ID kopiert.");

  // Remove: gone from the view at once, a tombstone in the file, sent by the next copy.
  tv.selected = "444555666";
  ASSERT_TRUE(click("tv-row-menu:444555666", draw));
  ASSERT_TRUE(click("tv-menu:remove", draw));
  EXPECT_FALSE(tv.selected);
  EXPECT_FALSE(ui::find_item("tv-name:444555666"));
  EXPECT_EQ(exchanges, 2);
  auto file = teamviewer::load_list();
  // The file keeps all three entries. The removed one stays at its place with a deleted mark and
  // the current time, so it is newer than the other copies when lists are merged and isn't brought
  // back by them.
  ASSERT_EQ(file.entries.size(), 3u);
  EXPECT_TRUE(file.entries[1].deleted);
  EXPECT_EQ(file.entries[1].at, h.now_s);
  tv.busy->store(false);

  // A section header folds its rows from the next frame on, and keeps that while the search changes.
  ASSERT_TRUE(click("tv-section:Laden", draw));
  EXPECT_FALSE(ui::find_item("tv-name:777888999"));
  // No remaining entry contains an "x", so the section has no rows to draw in this frame. Its fold
  // has to be kept apart from what is drawn, or it would come back open.
  h.search = "x";
  frame(draw);
  h.search.clear();
  frame(draw);
  EXPECT_FALSE(ui::find_item("tv-name:777888999"));
  EXPECT_TRUE(ui::find_item("tv-name:111222333"));
}

}  // namespace
