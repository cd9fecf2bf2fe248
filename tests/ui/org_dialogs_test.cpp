// The organisation page's boxes and device rows in a toolkit context without a
// window: what they draw, and which flags, fields and actions a click changes.
#include "ui/org_device_rows.hpp"
#include "ui/org_dialogs.hpp"

#include <gtest/gtest.h>

#include "app/i18n.hpp"
#include "tests/support/recording_opener.hpp"
#include "tests/support/ui_frames.hpp"

namespace {

using app_org::Actions;
using nlohmann::json;
using Draw = testsupport::LoggedUi::Draw;
using testsupport::LoggedUi;

// Draws single boxes and rows frame by frame and reads back the texts and item places they logged.
// A Draw is a function that paints one box from variables of the test; ui.frame() runs it and
// returns the lines, while ui.click() runs it with a mouse click on a named item. The boxes keep
// no state of their own here: they write to the variables passed to them or append to an action
// list, and that is what the tests check. The language is global, so it is set around each test.
class OrgDialogs : public ::testing::Test {
 protected:
  void SetUp() override { i18n::set_language(i18n::kGerman); }
  // Also runs when an assertion has ended a test early, so a test that switched to English does
  // not pass that on to the next one.
  void TearDown() override { i18n::set_language(i18n::kGerman); }
  LoggedUi ui;
};

// Holds the variables that the box reads and changes by reference. The function returned by draw()
// keeps a pointer to this object, so the object must outlive it, and changes made between frames
// show in the next one.
struct AddBox {
  std::vector<app_org::AddEntry> entries;
  size_t own = 0;
  std::string key, id;
  bool tv = false, clicked = false;
  Draw draw() {
    return [this] { app_org::add_entry_box(entries, own, key, id, tv, 7, clicked); };
  }
};

TEST_F(OrgDialogs, AddBoxShowsTheChosenLabelOrThePlaceholderAndRecordsTheClick) {
  AddBox box;
  auto lines = ui.frame(box.draw());
  EXPECT_TRUE(LoggedUi::has(lines, "Hinzufügen"));
  EXPECT_TRUE(LoggedUi::has(lines, "PC oder TeamViewer-Eintrag wählen …")) << "an empty list keeps its placeholder";

  box.entries = {{"pc:1", "Kasse 1"}, {"tv:9", "Lager (TV)"}};
  box.own = 1;
  box.key = "tv:9";
  EXPECT_TRUE(LoggedUi::has(ui.frame(box.draw()), "Lager (TV)"));
  box.key = "pc:gone";  // the list was reloaded without it
  EXPECT_TRUE(LoggedUi::has(ui.frame(box.draw()), "PC oder TeamViewer-Eintrag wählen …"));

  // The box only records: the page checks the choice afterwards.
  ASSERT_TRUE(ui.click("Hinzufügen", box.draw()));
  EXPECT_TRUE(box.clicked);
  // The click is recorded even though the key matches no entry, and the stale key is left as it
  // was.
  EXPECT_EQ(box.key, "pc:gone");
  ASSERT_TRUE(ui.click("ist eine TeamViewer-ID", box.draw()));
  EXPECT_TRUE(box.tv);
}

TEST_F(OrgDialogs, SetupCodeBoxQueuesCopiesOfTheLinkAndTheCommand) {
  Actions acts;
  const std::string link = "https://relay.test/setup/ABCD-1234", cmd = "$f=\"$env:TEMP\\ondara.exe\"; ...";
  // The texts are looked up on each draw, so the same function gives the English box after the
  // language is switched further down.
  Draw draw = [&] { app_org::setup_code_box("ABCD-1234", link, cmd, acts); };
  auto lines = ui.frame(draw);
  EXPECT_TRUE(LoggedUi::has(lines, "Setup-Code ABCD-1234"));
  EXPECT_TRUE(LoggedUi::has(lines, "Link:"));
  EXPECT_TRUE(LoggedUi::has(lines, cmd));
  ASSERT_TRUE(ui.click("Link kopieren", draw));
  ASSERT_TRUE(ui.click("Installationsbefehl kopieren", draw));
  // Each click draws the box again, yet the list holds exactly two entries: drawing alone queues
  // nothing, and the clicks keep their order.
  ASSERT_EQ(acts.size(), 2u);
  EXPECT_EQ(std::get<app_org::Copy>(acts[0]).text, link);
  EXPECT_EQ(std::get<app_org::Copy>(acts[1]).text, cmd);

  i18n::set_language(i18n::kEnglish);
  auto en = ui.frame(draw);
  EXPECT_TRUE(LoggedUi::has(en, "Setup code ABCD-1234"));
  EXPECT_TRUE(LoggedUi::has(en, "Silent installation: paste into a PowerShell running as administrator on the new PC."));
}

TEST_F(OrgDialogs, TheHyperlinkOpensOnlyWebLinksThroughTheSystemOpener) {
  for (auto [url, opens] : std::vector<std::pair<std::string, bool>>{{"https://relay.test/setup/X", true},
                                                                     {"HTTP://relay.test/x", true},
                                                                     {"javascript:alert(1)", false},
                                                                     {"file:///etc/passwd", false},
                                                                     {"ondara://setup/X", false},
                                                                     {"", false},
                                                                     {"https:/relay.test", false}})
    EXPECT_EQ(app_org::opens_in_browser(url), opens) << url;

  testsupport::RecordingOpener opener;
  Actions acts;
  std::string link = "file:///etc/passwd";
  // Takes link by reference, so the new value below is what the next frame shows and opens.
  Draw draw = [&] { app_org::setup_code_box("C", link, "cmd", acts); };
  // The refused link is clicked first. Had it been passed on, it would stand in the opener's list
  // ahead of the web link.
  ASSERT_TRUE(ui.click(link, draw));
  link = "https://relay.test/setup/C";
  ASSERT_TRUE(ui.click(link, draw, 2));  // a middle click, as for a new tab
  EXPECT_EQ(opener.wait_for(1), std::vector<std::string>{link}) << "only the web link reached the opener";
  // Opening a link goes straight to the opener and is not queued as an action, unlike the copy
  // buttons.
  EXPECT_TRUE(acts.empty());
}

// The box's variables, shared by reference in the same way as in AddBox. An unset allowed means no
// limit on the rights offered; a set list offers just the rights it names.
struct ShareBox {
  bool pass_on = false, whole_org = false, clicked = false;
  std::string email, until;
  std::set<std::string> rights;
  std::optional<std::vector<std::string>> allowed;
  Draw draw() {
    return [this] {
      app_org::share_box(pass_on, "Büro", email, whole_org, rights, allowed, "share7", until, clicked);
    };
  }
};

TEST_F(OrgDialogs, ShareBoxOffersTheAllowedRightsInOrderAndTicksThem) {
  ShareBox box;
  auto lines = ui.frame(box.draw());
  EXPECT_TRUE(LoggedUi::has(lines, "„Büro“ teilen"));
  EXPECT_TRUE(LoggedUi::has(lines, "nur diese Person"));
  std::vector<float> xs;
  for (const char* label : {"Ansehen", "Steuern", "Dateien", "PC-Einstellungen", "Weitergeben"}) {
    auto r = ui.item(label, box.draw());
    ASSERT_TRUE(r) << label;
    // The left edges are collected in the expected order, so a sorted list proves that the boxes
    // stand in that order from left to right.
    xs.push_back(r->x0);
  }
  EXPECT_TRUE(std::is_sorted(xs.begin(), xs.end()));

  // Given in the reverse of the display order, so a box that simply followed this list would be
  // caught by the comparison below.
  box.allowed = std::vector<std::string>{"files", "view"};
  ASSERT_TRUE(ui.item("Ansehen", box.draw()));
  auto view = ui.item("Ansehen", box.draw()), files = ui.item("Dateien", box.draw());
  ASSERT_TRUE(view && files);
  EXPECT_LT(view->x0, files->x0) << "the share box's order, not the allowed list's";
  EXPECT_FALSE(ui.item("Steuern", box.draw()));
  EXPECT_FALSE(ui.item("Weitergeben", box.draw()));

  ASSERT_TRUE(ui.click("Dateien", box.draw()));
  EXPECT_EQ(box.rights, (std::set<std::string>{"files"}));
  // The second click removes the right again, so the set holds exactly the ticked boxes.
  ASSERT_TRUE(ui.click("Dateien", box.draw()));
  EXPECT_TRUE(box.rights.empty());
  ASSERT_TRUE(ui.click("Teilen", box.draw()));
  EXPECT_TRUE(box.clicked);
}

TEST_F(OrgDialogs, ShareBoxTitlesAndScopeTextFollowTheKindOfShare) {
  ShareBox box;
  box.whole_org = true;
  auto own = ui.frame(box.draw());
  EXPECT_TRUE(LoggedUi::has(own, "ihre ganze Organisation"));
  EXPECT_TRUE(LoggedUi::has(own, "Die Person muss sich einmal bei Brenvik Remote angemeldet haben."));
  // Passing a share on has its own title and its own limit: at most the rights that were received.
  // The title with the PC's name must then be gone.
  box.pass_on = true;
  box.whole_org = false;
  auto passed = ui.frame(box.draw());
  EXPECT_TRUE(LoggedUi::has(passed, "An Mitglieder deiner Organisation weitergeben"));
  EXPECT_TRUE(LoggedUi::has(passed, "höchstens mit den erhaltenen Rechten."));
  EXPECT_FALSE(LoggedUi::has(passed, "„Büro“ teilen"));
  i18n::set_language(i18n::kEnglish);
  box.pass_on = false;
  EXPECT_TRUE(LoggedUi::has(ui.frame(box.draw()), "Share \"Büro\""));
}

// A right counts as chosen if it is selected and either no list of allowed rights is set or the
// list contains it. With "control" selected but only "view" and "files" allowed the answer is no.
// A list that is set but empty allows nothing, unlike one that is not set.
TEST_F(OrgDialogs, RightChosenNeedsTheKeySelectedAndAllowed) {
  using Allowed = std::optional<std::vector<std::string>>;
  struct Case {
    std::set<std::string> selected;
    Allowed allowed;
    std::string key;
    bool chosen;
  } cases[] = {
      {{"control", "view"}, std::nullopt, "control", true},
      {{"control", "view"}, Allowed{{"view", "files"}}, "control", false},
      {{"control", "view"}, Allowed{{"view", "files"}}, "view", true},
      {{}, std::nullopt, "view", false},
      {{"view"}, Allowed{std::vector<std::string>{}}, "view", false},
      {{"view"}, std::nullopt, "files", false},
  };
  for (const auto& c : cases) EXPECT_EQ(app_org::right_chosen(c.selected, c.allowed, c.key), c.chosen) << c.key;
}

TEST_F(OrgDialogs, ADisabledActionButtonNeverReportsAClick) {
  for (bool enabled : {true, false}) {
    int clicks = 0;
    // Adds up over all frames drawn for the click, so a button that reported one click in two
    // frames would give 2 and fail.
    Draw draw = [&] { clicks += app_org::action_button("Los", enabled).clicked; };
    // Must succeed for the disabled button as well: it is still drawn and hit by the mouse, and
    // only the report is missing.
    ASSERT_TRUE(ui.click("Los", draw));
    EXPECT_EQ(clicks, enabled ? 1 : 0);
  }
}

// One row's buttons for an online state and role, and what clicking each queues.
TEST_F(OrgDialogs, DeviceRowButtonsFollowOnlineStateAndRole) {
  // Remote control is held back only when the PC is known to be offline; an unknown state still
  // lets it through. Renaming and removing need both an admin and a PC of the own organisation:
  // the fourth row is an admin looking at another organisation's PC and gets neither button.
  struct Case {
    std::optional<bool> online;
    bool own_org, admin;
    bool remote_queues, admin_buttons;
  } cases[] = {
      {false, true, true, false, true},          {std::nullopt, false, false, true, false},
      {true, true, false, true, false},          {true, false, true, true, false},
      {true, true, true, true, true},
  };
  for (const auto& c : cases) {
    Actions acts;
    Draw draw = [&] { app_org::device_row_actions(acts, "123456789", "  Kasse 1 ", c.online, c.own_org, c.admin); };
    ASSERT_TRUE(ui.click("Fernsteuern", draw));
    ASSERT_EQ(acts.size(), c.remote_queues ? 1u : 0u);
    if (c.remote_queues) EXPECT_EQ(std::get<app_org::RemoteControl>(acts[0]).vnid, "123456789");
    // These buttons are left out altogether without the role, while the remote control button
    // stays visible when it cannot be used.
    EXPECT_EQ(ui.item("Umbenennen", draw).has_value(), c.admin_buttons);
    EXPECT_EQ(ui.item("Entfernen", draw).has_value(), c.admin_buttons);
  }
}

TEST_F(OrgDialogs, RenameStartsWithTheNameAndRemoveAsksAboutTheGroupedIdOfAnUnnamedPc) {
  Actions acts;
  std::string name = "  Kasse 1 ";
  // Reads name by reference: the first click sees the padded name, the second an empty one, for
  // which the question uses the grouped number.
  Draw draw = [&] { app_org::device_row_actions(acts, "123456789", name, true, true, true); };
  ASSERT_TRUE(ui.click("Umbenennen", draw));
  name.clear();
  ASSERT_TRUE(ui.click("Entfernen", draw));
  ASSERT_EQ(acts.size(), 2u);
  const auto& rename = std::get<app_org::Rename>(acts[0]);
  EXPECT_EQ(rename.text, "Neuer Name für den PC");
  EXPECT_EQ(rename.path, "org/device/rename");
  // The field third differs by action: here it is the text the input starts with, spaces included,
  // while in the Confirm below it is the notice for success.
  EXPECT_EQ(rename.third, "  Kasse 1 ");
  EXPECT_EQ(rename.body, json({{"vnid", "123456789"}}));
  const auto& remove = std::get<app_org::Confirm>(acts[1]);
  EXPECT_EQ(remove.text, "123 456 789 aus der Organisation entfernen? Alle Freigaben dieses PCs enden.");
  EXPECT_EQ(remove.path, "org/device/remove");
  EXPECT_EQ(remove.third, "Entfernt.");
  EXPECT_EQ(remove.body.dump(), R"({"vnid":"123456789"})");

  i18n::set_language(i18n::kEnglish);
  // The name contains the placeholder itself. It must appear unchanged, so inserted text is not
  // searched for placeholders again.
  name = "Kasse {name}";
  ASSERT_TRUE(ui.click("Remove", draw));
  ASSERT_EQ(acts.size(), 3u);
  EXPECT_EQ(std::get<app_org::Confirm>(acts[2]).text,
            "Remove Kasse {name} from the organisation? All shares of this PC end.");
}

TEST_F(OrgDialogs, PillsBadgesAndNotes) {
  main::Rgba accent{47, 134, 255, 255};
  ui::FrameStyle s = app_org::pill_style(accent);
  // The accent at 38/255 opacity with the colour multiplied by alpha: 47 * 38 / 255 is 7, 134 * 38
  // / 255 is about 20 and 255 gives 38. The stroke keeps the full colour.
  EXPECT_EQ(s.fill, (main::Rgba{7, 20, 38, 38}));
  EXPECT_EQ(s.stroke, accent);
  EXPECT_EQ(s.radius, 9);

  EXPECT_TRUE(LoggedUi::has(ui.frame([] { app_org::rights_pills({}); }), "keine Rechte"));
  Draw two = [] { app_org::rights_pills({"control", "view"}); };
  auto control = ui.item("Steuern", two), view = ui.item("Ansehen", two);
  ASSERT_TRUE(control && view);
  EXPECT_LT(control->x0, view->x0);

  // An unknown state draws nothing at all, so it cannot be mistaken for "Offline".
  EXPECT_TRUE(ui.frame([] { app_org::online_badge(std::nullopt); }).empty());
  EXPECT_EQ(ui.frame([] { app_org::online_badge(true); }), std::vector<std::string>{"Online"});
  EXPECT_EQ(ui.frame([] { app_org::online_badge(false); }), std::vector<std::string>{"Offline"});
  EXPECT_EQ(ui.frame([] { app_org::id_label("1234567890"); }), std::vector<std::string>{"1 234 567 890"});
  auto note = ui.frame([] {
    app_org::section_title("Gruppen");
    app_org::empty_note("Noch keine Gruppen.");
    app_org::fine_print("klein");
  });
  EXPECT_EQ(note, (std::vector<std::string>{"Gruppen", "Noch keine Gruppen.", "klein"}));
}

// Each pair of tests must give opposite answers for every record, even one that lacks the key or
// is no object. Code that uses them as filters can then rely on a record landing on exactly one
// side.
TEST_F(OrgDialogs, FlagTestsCountOnlyTheJsonValueTrue) {
  using Test = bool (*)(const json&);
  struct Case {
    Test yes, no;
    const char* key;
  } tests[] = {{app_org::is_own, app_org::is_not_own, "own"},
               {app_org::is_installer, app_org::is_not_installer, "installer"},
               {app_org::is_own_org, app_org::is_not_own_org, "own_org"}};
  for (const auto& t : tests) {
    // The string "true" and the number 1 do not count as set. The array and the null value are
    // there because looking up a key in them with value() would throw in this JSON library, so the
    // tests have to cope with records that are no objects.
    for (auto [record, set] : std::vector<std::pair<json, bool>>{{{{t.key, true}}, true},
                                                                 {{{t.key, false}}, false},
                                                                 {{{t.key, "true"}}, false},
                                                                 {{{t.key, 1}}, false},
                                                                 {json::object(), false},
                                                                 {json::array({true}), false},
                                                                 {json(), false}}) {
      EXPECT_EQ(t.yes(record), set) << t.key << " " << record.dump();
      EXPECT_EQ(t.no(record), !set) << t.key << " " << record.dump();
    }
  }
  EXPECT_TRUE(app_org::is_orphaned(json{{"orphaned", true}}));
  // A non-empty string does not count either, the same strict rule as for the flags above.
  EXPECT_FALSE(app_org::is_orphaned(json{{"orphaned", "yes"}}));
}

}  // namespace
