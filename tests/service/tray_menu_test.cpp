// The tray menu's autostart item and the commands that report through the
// notice slot, on temporary XDG, registry and service-table roots.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/host_state.hpp"
#include "platform/service_table.hpp"
#include "service/tray.hpp"
#include "service/tray_state.hpp"
#include "tests/support/env.hpp"

namespace {

namespace svc = platform::services;
using testsupport::EnvGuard;
using testsupport::TempDir;

struct Roots {
  TempDir d{"od-tray-menu"};
  EnvGuard g{"XDG_CONFIG_HOME", "VN_REGISTRY_ROOT", "VN_SERVICE_ROOT", "VN_CONFIG", "DISPLAY"};
  Roots() {
    setenv("XDG_CONFIG_HOME", (d.path / "xdg").c_str(), 1);
    setenv("VN_REGISTRY_ROOT", (d.path / "registry").c_str(), 1);
    setenv("VN_SERVICE_ROOT", (d.path / "services").c_str(), 1);
    setenv("VN_CONFIG", (d.path / "cfg").c_str(), 1);
  }
};

const platform::TrayMenuItem& autostart_item(const std::vector<platform::TrayMenuItem>& items) {
  static const platform::TrayMenuItem none;
  for (const auto& i : items)
    if (i.command == 3) return i;
  return none;
}

TEST(TrayMenu, ItemsAndTheAutostartMark) {
  Roots r;
  auto items = tray::menu_items();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].text, "Brenvik Remote öffnen");
  EXPECT_EQ(items[1].text, "Meine ID kopieren");
  EXPECT_EQ(items[3].command, 0) << "a separator before quit";
  EXPECT_EQ(items[4].text, "Brenvik Remote beenden");
  EXPECT_FALSE(autostart_item(items).checked);

  tray::run_command(3);
  EXPECT_TRUE(autostart_item(tray::menu_items()).checked) << "the entry exists now";
  EXPECT_FALSE(tray::state().status_text.exchange(std::nullopt));

  // With the service installed: checked and greyed whatever the entry says, and
  // switching reports the refusal through the notice slot.
  tray::run_command(3);
  ASSERT_FALSE(autostart_item(tray::menu_items()).checked);
  svc::ServiceDefinition def;
  def.program = "/opt/Ondara/ondara";
  def.args = {"--service"};
  def.display_name = "Ondara";
  ASSERT_TRUE(svc::create_service("Ondara", def));
  auto item = autostart_item(tray::menu_items());
  EXPECT_TRUE(item.checked);
  EXPECT_TRUE(item.greyed);
  tray::run_command(3);
  auto notice = tray::state().status_text.exchange(std::nullopt);
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice,
            "Autostart ging nicht: Der Dienst startet das Programm mit Windows - abschalten kann das nur ein "
            "Administrator.");
}

TEST(TrayMenu, CopyingWithoutAnIdPostsTheNotice) {
  Roots r;
  tray::run_command(2);
  EXPECT_FALSE(tray::state().status_text.exchange(std::nullopt)) << "without a kept host state nothing happens";
  // No display here: the tray thread ends at once, the host state stays kept.
  main::start_tray(app_core::make_host_state({}));
  // The tray thread must be gone before the display variable comes back with the fixture.
  for (int i = 0; i < 1000 && tray::state().started.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(tray::state().started.load()) << "the tray thread ends without a display";
  tray::run_command(2);
  auto notice = tray::state().status_text.exchange(std::nullopt);
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, "Noch keine ID - Brenvik Remote ist nicht beim Relay angemeldet");
}

}  // namespace
