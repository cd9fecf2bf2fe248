// The header's status line carries the window's failure texts: the uninstaller's
// elevation, TeamViewer and Remote Desktop started from the web panel, and the host key.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/i18n.hpp"
#include "contacts/partners/rdp.hpp"
#include "contacts/partners/teamviewer_launch.hpp"
#include "tests/support/env.hpp"
#include "tests/ui/mainwin_harness.hpp"
#include "ui/webpanel_requests.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives the whole window through a test harness and reads back the text its status line drew. The
// tests swap service callbacks on the harness before build(), cause a failure, run frames and then
// compare shown_status() with the expected text. The folders prepared here stand for a missing
// program, one that cannot be executed and an empty search path, so the messages come from real
// failed starts and not from canned strings. The last test in the file needs none of this and uses
// a harness of its own.
class StatusLine : public ::testing::Test {
 protected:
  uitest::Harness h;
  testsupport::TempDir dir{"od-status-line"};
  fs::path no_teamviewer = dir.path / "none" / "teamviewer";
  fs::path dead_teamviewer = dir.path / "dead" / "teamviewer";
  fs::path rdp_files = dir.path / "rdp";
  fs::path empty_path = dir.path / "empty-path";
  apptest::EnvGuard env{"PATH", "VN_REGISTRY_ROOT"};

  void SetUp() override {
    fs::create_directories(dead_teamviewer.parent_path());
    fs::create_directories(rdp_files);
    fs::create_directories(empty_path);
    // A TeamViewer that is there but cannot be run.
    base::write_file_atomic(dead_teamviewer, "not a program").value();
    // Without an execute bit the start fails with "Permission denied", and that holds for root
    // too. A missing file would end in the "not installed" text instead.
    fs::permissions(dead_teamviewer, fs::perms::owner_read | fs::perms::owner_write);
    setenv("VN_REGISTRY_ROOT", (dir.path / "reg").c_str(), 1);
  }

  // Looks for the drawn item whose name starts with "status_text:" and cuts off those 12
  // characters. An empty result means that no such item was drawn, or that its text was empty.
  std::string shown_status() {
    for (const auto& [n, r] : ui::last_items())
      if (n.starts_with("status_text:")) return n.substr(12);
    return {};
  }
};

TEST_F(StatusLine, EachFailureOfTheWindowShowsItsTextThere) {
  // Captured by reference in the launch callback, so a case can change the list just before its
  // request. It is still empty in the first case, which nevertheless expects the bad-ID text: the
  // ID is judged before the places matter.
  std::vector<fs::path> places;
  h.svc.teamviewer_launch = [&](const std::string& id) { return teamviewer::launch(id, false, places); };
  h.svc.rdp_open = [&](const rdp::RdpJob& job) {
    rdp::Handoff how;
    how.temp_dir = rdp_files;
    how.credentials = {};
    return rdp::open_session(job, how);
  };
  auto& app = h.build();
  h.frames(2);

  // The expected texts are built here, once, before the first case runs. A case that changed the
  // language or the paths would still be compared with the old text.
  struct Case {
    const char* what;
    std::function<void()> drive;
    std::string text;
  } cases[] = {
      {"TeamViewer, a bad ID", [&] { app_web::carry_out(app, app_web::TeamViewer{"12ab"}); },
       "Ungültige TeamViewer-ID"},
      {"TeamViewer, not installed",
       [&] {
         places = {no_teamviewer};
         app_web::carry_out(app, app_web::TeamViewer{"123456789"});
       },
       "TeamViewer ist auf diesem Computer nicht installiert."},
      {"TeamViewer, it does not start",
       [&] {
         places = {dead_teamviewer};
         app_web::carry_out(app, app_web::TeamViewer{"123456789"});
       },
       "TeamViewer: " + dead_teamviewer.string() + ": Permission denied"},
      {"Remote Desktop, a bad host",
       [&] { app_web::carry_out(app, app_web::Rdp{rdp::RdpJob{"Büro", "bad host!", "", "", "", "", 0, false}}); },
       "Ungültiger Computername"},
      {"Remote Desktop, no client",
       [&] {
         // Nothing in the loop sets PATH back, so the cases after this one run with the empty
         // search path as well.
         setenv("PATH", empty_path.c_str(), 1);
         app_web::carry_out(app, app_web::Rdp{rdp::RdpJob{"Büro", "10.0.0.5", "", "", "", "", 0, false}});
       },
       "mstsc: xfreerdp: No such file or directory"},
      {"uninstall, elevation refused",
       [&] {
         h.admin_result = base::fail("pkexec is not installed");
         app.settings.uninstall_open = true;
         h.frames(3);  // the dialog sizes itself first
         // A failed ASSERT leaves only this lambda. The loop goes on and the comparison of the
         // status text then fails too.
         ASSERT_TRUE(h.click(i18n::tr("set.uninstall_yes")));
       },
       "pkexec is not installed"},
      {"uninstall, elevated start made",
       [&] {
         h.admin_result = base::ok();
         app.settings.uninstall_open = true;
         h.frames(3);  // the dialog sizes itself first
         ASSERT_TRUE(h.click(i18n::tr("set.uninstall_yes")));
       },
       std::string(i18n::tr("set.uninstall_running"))},
      {"the host key ends the session", [&] { h.shared->right_ctrl.store(2); },
       "Sitzung über die Host-Taste beendet"},
      {"the host key releases the input", [&] { h.shared->right_ctrl.store(1); },
       "Eingabe freigegeben - ins Bild klicken übernimmt wieder"},
  };
  for (const auto& c : cases) {
    // Cleared so that a text left by the previous case cannot satisfy the next one.
    app.status.clear();
    c.drive();
    h.frames(2);
    EXPECT_EQ(shown_status(), c.text) << c.what;
  }
  // Both uninstall cases must have asked for elevation, the refused one included; the other cases
  // must not.
  EXPECT_EQ(h.rec.admin_runs.size(), 2u);
}

TEST_F(StatusLine, AWebPanelFailureGoesAwayAfterItsTime) {
  // An empty list of places leaves nothing to start, which gives the "not installed" text without
  // touching the disk.
  h.svc.teamviewer_launch = [](const std::string& id) { return teamviewer::launch(id, false, {}); };
  auto& app = h.build();
  h.frames(2);
  app_web::carry_out(app, app_web::TeamViewer{"123456789"});
  h.frames(2);
  EXPECT_EQ(shown_status(), "TeamViewer ist auf diesem Computer nicht installiert.");
  // Two steps of 2400 ms make 4.8 s, just short of the 5 s limit; the next two go past it.
  h.frames(2, 2400ms);
  EXPECT_EQ(shown_status(), "TeamViewer ist auf diesem Computer nicht installiert.") << "still within its 5 s";
  h.frames(2, 2400ms);
  EXPECT_EQ(shown_status(), "") << "gone after 5 s";
}

}  // namespace

namespace {

// The host's first status texts are written before the window knows its language; the
// start page shows them in the window's language and leaves out the line of no session.
TEST(HostLines, TheHostsFirstTextsShowInTheWindowsLanguage) {
  struct Case {
    uint8_t lang;
    const char* status;
    const char* ended;
  };
  for (const Case& c : {Case{i18n::kEnglish, "Starting...", "Session ended"},
                        Case{i18n::kGerman, "Starte...", "Sitzung beendet"}}) {
    SCOPED_TRACE(c.status);
    uitest::Harness h;
    // Built before the language guard on purpose: the first status texts then exist before the
    // language is chosen, and have to be translated when they are drawn.
    h.build();
    apptest::LanguageGuard lang(c.lang);
    h.frames(2);
    EXPECT_TRUE(h.item(std::string("host-status:") + c.status));
    EXPECT_FALSE(h.has_item_prefix("host-session:")) << "no session, no line";
    // The host's text is German in both rounds. In the English round the line has to read "Session
    // ended", so the page translates it and does not print it as it stands.
    h.shared->session_status.set("Sitzung beendet");
    h.frames(2);
    EXPECT_TRUE(h.item(std::string("host-session:") + c.ended));
    h.shared->session_status.set(std::string(i18n::tr_literal("Keine aktive Sitzung")));
    h.frames(2);
    EXPECT_FALSE(h.has_item_prefix("host-session:"));
  }
}

}  // namespace
