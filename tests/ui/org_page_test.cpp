// The organisation page in a toolkit context without a window: which tabs,
// rows, badges and buttons it draws for admins and members, and which actions
// a click appends. Time comes in as a number, so the session minutes are fixed.
#include "ui/org_console.hpp"
#include "ui/org_page.hpp"
#include "ui/org_tabs.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <sstream>

#include "app/i18n.hpp"
#include "ui/toolkit.hpp"

namespace {

using app_org::Actions;
using nlohmann::json;
using Draw = std::function<void()>;

class OrgPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1100, 700);
    io.DeltaTime = 1.0f / 60;
    unsigned char* px;
    int w, h;
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    io.MousePos = ImVec2(-1000, -1000);
    i18n::set_language(i18n::kGerman);
  }
  void TearDown() override {
    ImGui::DestroyContext(ctx_);
    i18n::set_language(i18n::kGerman);
  }

  // One frame; the text lines it drew.
  std::vector<std::string> frame(const Draw& draw) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1080, 680));
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    ImGui::LogToBuffer();
    draw();
    std::string log = GImGui->LogBuffer.c_str();
    ImGui::LogFinish();
    ImGui::End();
    ImGui::Render();
    ui::begin_items();
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      size_t a = line.find_first_not_of(' ');
      if (a != std::string::npos) lines.push_back(line.substr(a));
    }
    return lines;
  }
  static bool has(const std::vector<std::string>& lines, std::string_view text) {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Presses and releases the pointer on the noted item; false when it was not drawn.
  bool click(const std::string& name, const Draw& draw) {
    frame(draw);
    frame(draw);  // tables settle their column widths over a frame
    auto r = ui::find_item(name);
    if (!r) return false;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2((r->x0 + r->x1) / 2, (r->y0 + r->y1) / 2);
    io.MouseDown[0] = true;
    frame(draw);
    io.MouseDown[0] = false;
    frame(draw);
    io.MousePos = ImVec2(-1000, -1000);
    frame(draw);
    return true;
  }

  ImGuiContext* ctx_ = nullptr;
};

const json kAdmin = {{"is_admin", true}, {"name", "Ilse"}, {"email", "ilse@ostwerk.de"}, {"org", 7}};
const json kMember = {{"is_admin", "true"}, {"name", ""}, {"email", "tomas@ostwerk.de"}, {"org", 7}};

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

  Draw bar = [&] { app_org::tab_bar(true, org::OrgTab::Devices, kAdmin, acts); };
  ASSERT_TRUE(click("Geräte", bar));
  EXPECT_TRUE(acts.empty()) << "the current tab appends nothing";
  ASSERT_TRUE(click("Protokoll", bar));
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
  auto remove = std::get<app_org::Confirm>(app_org::remove_device_action("987654321", ""));
  EXPECT_EQ(remove.text, "987 654 321 aus der Organisation entfernen? Alle Freigaben dieses PCs enden.");
  EXPECT_EQ(remove.path, "org/device/remove");
  EXPECT_EQ(remove.third, "Entfernt.");
  EXPECT_EQ(remove.body, json({{"vnid", "987654321"}}));
  auto rename = std::get<app_org::Rename>(app_org::rename_device_action("987654321", ""));
  EXPECT_EQ(rename.third, "") << "the rename prompt starts empty";
  EXPECT_EQ(rename.text, "Neuer Name für den PC");

  // A member sees only "Fernsteuern".
  page.data.me = kMember;
  lines = frame(draw);
  EXPECT_FALSE(has(lines, "Umbenennen") || has(lines, "Entfernen"));
  EXPECT_TRUE(has(lines, "Diese PCs gehören deiner Organisation."));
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
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(std::get<app_org::RemoteControl>(acts[0]).vnid, "123456789");

  page.data.devices.clear();
  lines = frame(draw);
  EXPECT_TRUE(has(lines, "Noch keine PCs in deiner Organisation."));
  EXPECT_TRUE(has(lines, "Mit dir wurden noch keine PCs geteilt."));
}

TEST_F(OrgPage, SessionsBadgeCountsLiveSessionsAndNamesEachOne) {
  const int64_t now = 1'700'000'000;
  json vada = {{"state", "live"}, {"name", " Va\u202Eda\n "}, {"since", (now - 5 * 60 - 17) * 1000}};
  json ben = {{"state", "pending"}, {"name", "Ben"}};
  json corvo = {{"state", "pending"}, {"kind", "corvo"}};
  auto b = app_org::sessions_badge({{"sessions", {vada, ben, corvo}}}, now);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->headline, "1 aktiv");
  EXPECT_EQ(b->hover, "Vada – seit 5 min\nBen – wartet auf Bestätigung\nCorvo (Unbekannt) – wartet auf Bestätigung");
  EXPECT_EQ(app_org::sessions_badge({{"sessions", {ben}}}, now)->headline, "verbindet …");
  json future = {{"state", "live"}, {"name", "Zed"}, {"since", (now + 600) * 1000}};
  json named = {{"state", "live"}, {"kind", "corvo"}, {"name", "Corvo Eins"}, {"since", "x"}};
  EXPECT_EQ(app_org::sessions_badge({{"sessions", {future, named, 5}}}, now)->hover,
            "Zed – seit 0 min\nCorvo Eins – seit 28333333 min\nUnbekannt – wartet auf Bestätigung");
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
  page.data.devices[0].erase("own_org");
  EXPECT_FALSE(has(frame([&] { app_org::devices_tab(page, acts, now); }), "active"));
}

TEST_F(OrgPage, SetupAndAuditTabsDrawTheirRowsAndAppendTheRevoke) {
  app_org::PageState page;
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
  EXPECT_EQ(post.body, json({{"code", "AB12CD34"}}));
  EXPECT_EQ(post.success, "Code ungültig gemacht.");

  page.data.inbox = nullptr;
  lines = frame(setup);
  EXPECT_TRUE(has(lines, "Keine."));
  EXPECT_FALSE(has(lines, "Gerade eingerichtet"));

  auto audit = frame([&] { app_org::audit_tab(page); });
  EXPECT_TRUE(has(audit, "Noch nichts protokolliert."));
  page.data.entries = {{{"at", 1000}, {"email", ""}, {"user_id", 0}, {"action", "device.enroll"}, {"target", "123456789"}}};
  audit = frame([&] { app_org::audit_tab(page); });
  EXPECT_TRUE(has(audit, "der PC selbst") && has(audit, "PC eingerichtet") && has(audit, "123456789"));
}

TEST_F(OrgPage, GroupRowDialogsAndRightLabels) {
  Actions acts;
  std::string name = "   ";
  EXPECT_FALSE(app_org::create_group(name, acts));
  EXPECT_EQ(name, "   ");
  EXPECT_TRUE(acts.empty());
  name = "  Kassen ";
  EXPECT_TRUE(app_org::create_group(name, acts));
  EXPECT_EQ(name, "");
  ASSERT_EQ(acts.size(), 1u);
  auto post = std::get<app_org::Post>(acts[0]);
  EXPECT_EQ(post.path, "org/group/create");
  EXPECT_EQ(post.body, json({{"name", "Kassen"}}));
  EXPECT_EQ(post.success, "Gruppe angelegt.");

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
  ASSERT_TRUE(click("Ja", [&] { app_org::confirm_dialog(question, acts, close); }));
  EXPECT_TRUE(close);
  ASSERT_EQ(acts.size(), 1u);
  EXPECT_EQ(std::get<app_org::Post>(acts[0]).path, "org/device/remove");
  EXPECT_EQ(std::get<app_org::Post>(acts[0]).success, "Entfernt.");
  // The rename's "Speichern" is disabled for a blank name.
  acts.clear();
  close = false;
  std::string blank = "  ";
  ASSERT_TRUE(click("Speichern", [&] { app_org::rename_dialog(only_vnid, blank, acts, close); }));
  EXPECT_TRUE(acts.empty());
  EXPECT_FALSE(close);

  struct Case {
    const char* key;
    const char* de;
    const char* en;
  } labels[] = {{"view", "Ansehen", "Show"},        {"control", "Steuern", "Control"},
                {"files", "Dateien", "Files"},      {"share", "Weitergeben", "Share further"},
                {"unattended", "PC-Einstellungen", "PC settings"}, {"View", "?", "?"}};
  for (const auto& c : labels) {
    i18n::set_language(i18n::kGerman);
    EXPECT_EQ(org::right_label(c.key), c.de);
    i18n::set_language(i18n::kEnglish);
    EXPECT_EQ(org::right_label(c.key), c.en);
  }
}

}  // namespace

namespace {

TEST(OrgConsole, ResultsAndActionsReachTheNoticeLineAndTheDialogs) {
  app_org::Console c;
  std::string clip;
  std::vector<std::string> opened;
  app_org::Owner o;  // nobody signed in: nothing goes to a relay
  o.set_clipboard = [&](const std::string& t) { clip = t; };
  o.open_pc = [&](const std::string& id, const std::optional<std::string>& t) { opened.push_back(id + (t ? "+t" : "")); };

  c.page.tab = org::OrgTab::Audit;
  org::OrgData d;
  d.me = {{"is_admin", true}};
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
  c.slot->set(org::Failed{"HTTP 500"});
  app_org::console_update(c, o);
  EXPECT_EQ(c.notice, "HTTP 500");
  EXPECT_TRUE(c.notice_error);
  EXPECT_EQ(c.loaded, org::OrgTab::Audit);
  c.slot->set(org::SetupCreated{"AB12CD", "https://r/vn/setup/AB12CD", "Code erstellt, Link kopiert.", false});
  app_org::console_update(c, o);
  EXPECT_EQ(clip, "https://r/vn/setup/AB12CD");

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
  EXPECT_EQ(c.rename_name, "Kassen");
  EXPECT_EQ(clip, "123 456 789");
  EXPECT_EQ(opened, std::vector<std::string>{"123456789"}) << "without a session the PC opens the ordinary way";
  EXPECT_TRUE(c.page.data.me.is_null()) << "a reload forgets who the user is";
  EXPECT_EQ(c.notice, "");
}

}  // namespace

namespace {

TEST(OrgAdminTabs, AuditRowsAndOpenCodes) {
  i18n::set_language(i18n::kGerman);
  EXPECT_EQ(app_org::audit_action_label("device.enroll"), "PC eingerichtet");
  EXPECT_EQ(app_org::audit_action_label("share.transfer"), "Freigaben übergeben");
  EXPECT_EQ(app_org::audit_action_label("Device.Enroll"), "Device.Enroll") << "compared exactly, shown as it stands";
  EXPECT_EQ(app_org::audit_who({{"email", "ilse@ostwerk.de\u202E"}, {"user_id", 4}}), "ilse@ostwerk.de");
  EXPECT_EQ(app_org::audit_who({{"email", ""}, {"user_id", 4}}), "#4");
  EXPECT_EQ(app_org::audit_who({{"user_id", 0}}), "der PC selbst");
  std::string long_detail;
  for (int i = 0; i < 100; ++i) long_detail += "ä";  // 200 bytes, 100 characters
  EXPECT_EQ(app_org::audit_detail({{"detail", long_detail}}), long_detail.substr(0, 180));
  EXPECT_EQ(app_org::uses_text(2, 0), "2 / ∞");
  EXPECT_EQ(app_org::uses_text(1, 25), "1 / 25");
  EXPECT_EQ(app_org::clamp_count(-3), 0u);
  EXPECT_EQ(app_org::clamp_count(99), 25u);
  i18n::set_language(i18n::kEnglish);
  EXPECT_EQ(app_org::audit_action_label("group.items"), "Group changed");
  EXPECT_EQ(app_org::audit_who(json::object()), "the PC itself");
  i18n::set_language(i18n::kGerman);

  // A password of three characters (six bytes) is refused in the notice line, nothing is sent.
  app_org::Console c;
  c.page.setup.password = " äöü ";
  app_org::Actions acts{app_org::CreateSetupCode{}};
  app_org::handle_actions(c, app_org::Owner{}, std::move(acts));
  EXPECT_EQ(c.notice, "Passwort zu kurz (min. 4 Zeichen)");
  EXPECT_TRUE(c.notice_error);
  c.page.setup.password = "äöüß";
  c.page.setup.count = 0;
  auto body = app_org::setup_request(c.page.setup);
  ASSERT_TRUE(std::holds_alternative<json>(body));
  EXPECT_EQ(std::get<json>(body)["max_uses"], 0);
}

}  // namespace
