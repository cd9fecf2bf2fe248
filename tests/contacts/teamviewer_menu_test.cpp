// The TeamViewer row menu in a headless GUI context, and what the list does with its choice.
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "contacts/partners/teamviewer_actions.hpp"
#include "platform/registry.hpp"
#include "tests/contacts/partners_env.hpp"
#include "tests/support/imgui_headless.hpp"
#include "ui/teamviewer_menu.hpp"
#include "gui/toolkit.hpp"

namespace {

namespace fs = std::filesystem;
using teamviewer::ConnectRequest;
using teamviewer::Entry;
using teamviewer::MenuRequests;

// A row's popup, opened on the first frame after open() and drawn every frame.
struct MenuHarness {
  testsupport::HeadlessUi ui;
  MenuRequests requests;
  bool open_now = false, was_open = false;

  void frame() {
    ui.frame([&] {
      // The exchange resets the flag, so the popup is opened once. Opening it on each frame would
      // bring it back after a choice and hide that the menu had closed.
      if (std::exchange(open_now, false)) ImGui::OpenPopup("row");
      // Cleared first, so the value describes this frame alone and turns false as soon as
      // BeginPopup reports a closed popup.
      was_open = false;
      if (ImGui::BeginPopup("row")) {
        was_open = true;
        teamviewer::entry_menu("123456789", requests);
        ImGui::EndPopup();
      }
    });
    ui::begin_items();  // publishes this frame's items
  }
  void open() {
    // ImGui places a new popup at the mouse position, so the pointer is set to a known spot before
    // opening.
    ui.mouse(40, 40, false);
    open_now = true;
    frame();
    // ImGui keeps a new auto-sized window hidden for a frame while it measures the content, so the
    // menu is laid out properly only on the second one.
    frame();
  }
  // Press and release over the item, then one more frame for the popup to go.
  void click(const char* item) {
    // Draws once more so that the lookup below uses current item positions.
    frame();
    auto r = ui::find_item(item);
    // A failed ASSERT in a helper only leaves the helper. The calling test goes on, and its own
    // checks then fail as well.
    ASSERT_TRUE(r) << item;
    float x = (r->x0 + r->x1) / 2, y = (r->y0 + r->y1) / 2;
    // The pointer rests on the item for one frame before the press, and press and release get a
    // frame each, because ImGui derives a click from the change between frames.
    ui.mouse(x, y, false);
    frame();
    ui.mouse(x, y, true);
    frame();
    ui.mouse(x, y, false);
    frame();
    frame();
  }
};

TEST(TeamViewerMenu, EachItemFillsItsSlotAndClosesTheMenu) {
  struct Case {
    const char* item;
    std::optional<ConnectRequest> connect;
    std::optional<std::string> copy, remove;
  } cases[] = {
      {"tv-menu:connect", ConnectRequest{"123456789", false}, {}, {}},
      {"tv-menu:transfer", ConnectRequest{"123456789", true}, {}, {}},
      {"tv-menu:copy", {}, "123456789", {}},
      {"tv-menu:remove", {}, {}, "123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    // A new harness for each case, so a slot filled by an earlier choice cannot be mistaken for
    // this one's.
    MenuHarness h;
    h.open();
    ASSERT_TRUE(h.was_open);
    h.click(c.item);
    EXPECT_EQ(h.requests.connect, c.connect);
    EXPECT_EQ(h.requests.copy, c.copy);
    EXPECT_EQ(h.requests.remove, c.remove);
    EXPECT_FALSE(h.was_open) << "the menu closes after a choice";
  }
}

TEST(TeamViewerMenu, ClosingWithoutAChoiceLeavesEverySlotEmpty) {
  MenuHarness h;
  h.open();
  ASSERT_TRUE(h.was_open);
  // A click beside the menu closes it.
  h.ui.mouse(400, 340, true);
  h.frame();
  h.ui.mouse(400, 340, false);
  h.frame();
  h.frame();
  EXPECT_FALSE(h.was_open);
  // Closing the menu must not leave a request behind, since act_on_requests would carry it out.
  EXPECT_TRUE(h.requests.empty());
}

Entry entry(std::string id, std::string name) {
  Entry e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.at = 5;
  return e;
}

// A panel with a named, a blank-named and a removed entry, and with replacements for starting the
// program and for the clipboard that record their calls. The callbacks hold this, so an object
// must stay where it was built and not be copied. "666" makes the launch fail, and text starting
// with 9 makes the copy fail.
struct Panel {
  testsupport::PartnersEnv env;
  teamviewer::TeamViewerPanel panel;
  std::vector<std::pair<std::string, bool>> launched;
  std::vector<std::string> copied;
  teamviewer::MenuActions how;
  Panel() {
    panel.entries = {entry("123456789", "Praxis"), entry("987654321", "  "), entry("111222333", "Weg")};
    panel.entries[2].deleted = true;
    panel.account_synced = true;
    how.launch = [this](std::string_view id, bool ft) -> Status {
      launched.emplace_back(std::string(id), ft);
      if (id == "666") return base::fail("Ungültige TeamViewer-ID");
      return base::ok();
    };
    how.copy_text = [this](const std::string& t) -> Status {
      copied.push_back(t);
      if (t.starts_with("9")) return base::fail("no clipboard");
      return base::ok();
    };
  }
};

TEST(TeamViewerMenuActions, ConnectShowsTheNameOrTheIdAndErrorsAsTheyCome) {
  struct Case {
    std::string id;
    bool transfer;
    std::string message;
  } cases[] = {
      {"123456789", true, "TeamViewer wird mit Praxis verbunden …"},
      {"987654321", false, "TeamViewer wird mit 987654321 verbunden …"},   // blank name
      {"111222333", false, "TeamViewer wird mit 111222333 verbunden …"},   // removed: not in the list
      {"444555666", false, "TeamViewer wird mit 444555666 verbunden …"},
      {"666", false, "Ungültige TeamViewer-ID"},
  };
  Panel p;
  for (const auto& c : cases) {
    MenuRequests r;
    r.connect = ConnectRequest{c.id, c.transfer};
    // The ID is passed to launch even if the list does not have it; the list only supplies the
    // name for the message. The slots are emptied afterwards, even when launch fails, so that the
    // next frame does not start it again.
    teamviewer::act_on_requests(p.panel, r, p.how, 100);
    EXPECT_EQ(p.panel.message, c.message);
    ASSERT_FALSE(p.launched.empty());
    EXPECT_EQ(p.launched.back(), std::make_pair(c.id, c.transfer));
    EXPECT_TRUE(r.empty());
  }
  EXPECT_TRUE(p.panel.account_synced) << "starting TeamViewer changes nothing in the list";
}

TEST(TeamViewerMenuActions, CopyPutsTheGroupedIdOnTheClipboard) {
  Panel p;
  MenuRequests r;
  r.copy = "123456789";
  teamviewer::act_on_requests(p.panel, r, p.how, 100);
  // The clipboard gets digits in groups of three counted from the right, which is why ten digits
  // begin with a single one: "1 234 567 890".
  EXPECT_EQ(p.copied, std::vector<std::string>{"123 456 789"});
  EXPECT_EQ(p.panel.message, "ID kopiert.");
  EXPECT_EQ(teamviewer::display_id("1234567890"), "1 234 567 890");
  EXPECT_EQ(teamviewer::display_id("123456"), "123 456");

  p.panel.message = "vorher";
  r.copy = "987654321";
  teamviewer::act_on_requests(p.panel, r, p.how, 100);
  EXPECT_EQ(p.panel.message, "vorher") << "a failed copy claims nothing";
}

TEST(TeamViewerMenuActions, RemoveLeavesATombstoneInTheFileAndSyncsAgain) {
  Panel p;
  p.panel.selected = "123456789";
  MenuRequests r;
  r.remove = "123456789";
  teamviewer::act_on_requests(p.panel, r, p.how, 777);
  // The removed row was the selected one, so the selection must go; it would otherwise point at an
  // entry that is no longer shown.
  EXPECT_FALSE(p.panel.selected);
  // Clearing the flag is what lets the next account exchange start and carry the removal to the
  // other PCs.
  EXPECT_FALSE(p.panel.account_synced);
  // Of three entries one was already deleted and one has just been removed, which leaves the
  // blank-named one.
  auto visible = teamviewer::visible_entries(teamviewer::TeamViewerList{p.panel.entries});
  ASSERT_EQ(visible.size(), 1u);
  EXPECT_EQ(visible[0].id, "987654321");
  auto file = teamviewer::load_list_from(teamviewer::list_file());
  ASSERT_EQ(file.entries.size(), 3u);
  EXPECT_TRUE(file.entries[0].deleted);
  // The tombstone takes the time passed to the call, 777 instead of the stored 5, so it beats
  // older live copies when lists are merged.
  EXPECT_EQ(file.entries[0].at, 777u);
  EXPECT_EQ(file.entries[0].name, "Praxis");

  // Another row's removal keeps a different selection.
  p.panel.selected = "111222333";
  r.remove = "987654321";
  teamviewer::act_on_requests(p.panel, r, p.how, 800);
  EXPECT_EQ(p.panel.selected, "111222333");
}

TEST(TeamViewerMenuActions, TheFileTransferItemStartsTheRealProgramWithItsArguments) {
  testsupport::PartnersEnv env;
  fs::path dir = env.root.path / "tv", rec = env.root.path / "args";
  testsupport::stand_in(dir, rec);
  ASSERT_TRUE(platform::registry::write_string(platform::registry::Hive::LocalMachine, "SOFTWARE\\TeamViewer",
                                               "InstallationDirectory", dir.string()));
  MenuHarness h;
  h.open();
  h.click("tv-menu:transfer");
  teamviewer::TeamViewerPanel panel;
  // With empty actions the default launch is used, which finds the program through the registry
  // value written above. The request comes straight from the menu, so this covers the path from
  // the click to the arguments.
  teamviewer::act_on_requests(panel, h.requests, {}, 1);
  EXPECT_EQ(panel.message, "TeamViewer wird mit 123456789 verbunden …");
  EXPECT_EQ(testsupport::wait_for(rec), (dir / "teamviewer").string() + "\n-i\n123456789\n-m\nfileTransfer\n");
}

}  // namespace
