// The real main window under Xvfb with a prepared teamviewer.json: the Devices page's
// TeamViewer tab lists the entries, a row's menu starts the file transfer, and the
// TeamViewer found through the registry stand-in gets exactly its argument vector.
#include <gtest/gtest.h>

#include <chrono>

#include "contacts/partners/teamviewer_list.hpp"
#include "platform/registry.hpp"
#include "tests/contacts/partners_env.hpp"
#include "tests/support/env.hpp"
#include "tests/support/gui_ondara.hpp"

// Last: Xlib's macros clash with the headers above.
#include "tests/support/x11_windows.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TeamViewerTabX11, ARowsMenuStartsTheFileTransferWithTheRecordedArguments) {
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr) << "no X display (DISPLAY from scripts/test-env.sh)";
  std::unique_ptr<Display, int (*)(Display*)> close_dpy(dpy, XCloseDisplay);
  int ev, er, maj, min;
  ASSERT_TRUE(XTestQueryExtension(dpy, &ev, &er, &maj, &min)) << "the X server has no XTEST";

  testsupport::TempDir dir{"od-tv-tab-x11"};
  // The window's machine hive says where TeamViewer is: a program that records its arguments.
  const fs::path tv_dir = dir.path / "tv", record = dir.path / "args.txt";
  testsupport::stand_in(tv_dir, record);
  {
    testsupport::EnvGuard env{"VN_REGISTRY_ROOT"};
    setenv("VN_REGISTRY_ROOT", (dir.path / "registry").c_str(), 1);
    ASSERT_TRUE(platform::registry::write_string(platform::registry::Hive::LocalMachine, "SOFTWARE\\TeamViewer",
                                                 "InstallationDirectory", tv_dir.string()));
  }
  teamviewer::TeamViewerList list;
  for (auto [id, name, group] : {std::tuple{"111222333", "Lager-PC", "Werk"}, {"444555666", "Büro", ""}}) {
    teamviewer::Entry e;
    e.id = id;
    e.name = name;
    e.group = group;
    list.entries.push_back(e);
  }
  teamviewer::save_list_to(list, dir.path / "teamviewer.json");

  // Signed out, no relay needed: the TeamViewer tab is drawn for everybody.
  testsupport::GuiOndara g(dir.path, "ws://127.0.0.1:9/vn/ws", {}, {"OD_NO_WEBPANEL=1"});
  Window w = 0;
  ASSERT_TRUE(testsupport::wait_for([&] { return (w = testsupport::window_of_pid(dpy, g.pid(), true)) != 0; }, 20000ms))
      << g.err();
  auto why = [&] { return g.err() + g.log() + testsupport::slurp(dir.path / "items.txt"); };
  auto click = [&](const std::string& name) {
    return testsupport::click_when_settled(dpy, w, g, name);
  };
  ASSERT_TRUE(click("nav:devices")) << why();
  ASSERT_TRUE(click("TeamViewer")) << why();
  ASSERT_TRUE(testsupport::wait_for([&] { return g.item("tv-name:444555666").has_value(); }, 15000ms)) << why();
  EXPECT_TRUE(g.item("tv-section:Werk") && g.item("tv-section:Ohne Gruppe")) << why();
  testsupport::save_window_picture(dpy, w, "teamviewer-tab");
  ASSERT_TRUE(click("tv-row-menu:111222333")) << why();
  ASSERT_TRUE(click("tv-menu:transfer")) << why();
  EXPECT_EQ(testsupport::wait_for(record), (tv_dir / "teamviewer").string() + "\n-i\n111222333\n-m\nfileTransfer\n")
      << why();
  // The menu closed with the choice.
  EXPECT_TRUE(testsupport::wait_for([&] { return !g.item("tv-menu:transfer").has_value(); }, 10000ms)) << why();
}

}  // namespace
