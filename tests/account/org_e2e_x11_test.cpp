// An organisation from end to end under Xvfb: od-relay holds the admin Ilse and the
// member Tomas; two headless hosts join through set-up codes that wait for their
// registration; Ilse's real main window, driven with XTest, renames a PC, makes a
// group, adds a PC, shares the group with Tomas and opens a PC with the relay's
// ticket, which the host admits without a password; Tomas's window then shows his
// three tabs and the shared group.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "account/org_api.hpp"
#include "account/relay_call.hpp"
#include "base/json.hpp"
#include "contacts/partners/teamviewer_list.hpp"
#include "net/account_session.hpp"
#include "relay/tunnel_sign.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/env.hpp"
#include "tests/support/gui_ondara.hpp"
#include "tests/support/headless_host.hpp"

// Last: Xlib's macros clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "tests/support/x11_windows.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::slurp;
using testsupport::wait_for;

// The fixture starts the relay on a data folder filled beforehand. Tests then add hosts and
// windows as separate processes and check results in two ways: through the item names a window
// writes out, and by asking the relay directly with load().
class OrgEndToEnd : public testsupport::XTestDisplayTest {
 protected:
  void SetUp() override {
    testsupport::XTestDisplayTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // set-up would carry on with no display.
    if (HasFatalFailure()) return;
    // The order matters: accounts and the organisation must exist before the memberships and
    // tokens that name them.
    for (const char* args :
         {"account add --handle ilse --email ilse@ostwerk.de --name Ilse", "account add --handle tomas --email tomas@ostwerk.de --name Tomas",
          "org add --number 7 --name Ostwerk", "member add --org 7 --handle ilse --admin",
          "member add --org 7 --handle tomas", "token add --handle ilse --token tok-ilse-1",
          "token add --handle tomas --token tok-tomas-1"}) {
      std::string cmd = std::string(ONDARA_BUILD_DIR "/relay/od-relay admin --data '") + dir_.path.string() + "/relay' " + args;
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    // The relay starts last, on the same folder the admin commands have just filled. It is
    // optional because its folder is only ready at this point.
    relay_.emplace(std::vector<std::string>{"--insecure"}, dir_.path / "relay");
  }
  void TearDown() override {
    // Windows and hosts end before the relay they are connected to, and all of them before the
    // base class takes the display down.
    ilse_.reset();
    tomas_.reset();
    hosts_.clear();
    relay_.reset();
    testsupport::XTestDisplayTest::TearDown();
  }

  org::Link link(const std::string& token) { return {relay_->ws_url(), token, account::relay_call()}; }
  std::string setup_code() {
    auto slot = std::make_shared<org::OrgSlot>();
    // The slot is read straight after the call with no waiting in between, so the call must have
    // stored its result by the time it returns. Any failure gives an empty code.
    org::create_setup_code(link("tok-ilse-1"), std::get<json>(org::setup_create_body("Kasse-1234", "", 0, true, false)),
                           true, slot);
    auto u = slot->exchange(std::nullopt);
    return u && std::holds_alternative<org::SetupCreated>(*u) ? std::get<org::SetupCreated>(*u).code : "";
  }
  org::OrgData load(const std::string& token, org::OrgTab tab) {
    auto slot = std::make_shared<org::OrgSlot>();
    // Any failure gives empty data rather than an error. Callers that poll simply see "not there
    // yet" and ask again.
    org::load(link(token), {}, false, tab, slot, std::make_shared<org::OrgLoading>(true));
    auto u = slot->exchange(std::nullopt);
    return u && std::holds_alternative<org::Loaded>(*u) ? std::get<org::Loaded>(*u).data : org::OrgData{};
  }

  // A host with a set-up job that waits for its first registration.
  fs::path start_host(const std::string& name, const std::string& key_hex) {
    fs::path d = dir_.path / name;
    fs::create_directories(d);
    fs::create_directories(testsupport::child_machine_folder(d));
    // The job must be complete on disk before the host starts. The temporary stream closes at the
    // end of this statement, ahead of the launch below.
    std::ofstream(testsupport::child_machine_folder(d) / "pending-setup.json") << json{{"code", setup_code()}, {"name", name}, {"consent", "unattended"}}.dump();
    const char* display = std::getenv("DISPLAY");
    // Each host gets its own config, home and registry folder, so the two do not share an
    // identity. The key is the relay's public one, which the host needs for checking tickets.
    hosts_.push_back(std::make_unique<testsupport::HeadlessHost>(
        ONDARA_BUILD_DIR "/ondara",
        std::vector<std::string>{"VN_RELAY=" + relay_->ws_url(), "VN_ALLOW_INSECURE_RELAY=1", "VN_AUTOCONFIRM=1",
                                 "VN_TESTHOST=1", "VN_ORG_TICKET_KEY=" + key_hex, "VN_CONFIG=" + d.string(),
                                 "HOME=" + d.string(), "PATH=/usr/bin:/bin",
                                 "VN_REGISTRY_ROOT=" + (d / "registry").string(),
                                 std::string("DISPLAY=") + (display ? display : ":0")}));
    return d;
  }

  std::unique_ptr<testsupport::GuiOndara> window_for(const std::string& who, const std::string& token) {
    fs::path d = dir_.path / who;
    fs::create_directories(d);
    testsupport::EnvGuard home{"HOME", "APPDATA"};
    // HOME is switched in the test process because save_session writes below it. The session
    // therefore lands in the folder the window will use, and it must be there before the window
    // starts in order to open signed in.
    setenv("HOME", d.c_str(), 1);
    unsetenv("APPDATA");
    EXPECT_TRUE(account::save_session({who, token, 0}));
    return std::make_unique<testsupport::GuiOndara>(d, relay_->ws_url(), std::vector<std::string>{},
                                                    std::vector<std::string>{"OD_NO_WEBPANEL=1", "VN_TESTHOST=1"});
  }
  Window mapped(const testsupport::GuiOndara& g) {
    Window w = 0;
    // The condition also stores the window it finds. After 20 seconds without one w is still 0,
    // which callers have to check.
    wait_for([&] { return (w = testsupport::window_of_pid(dpy_, g.pid(), true)) != 0; }, 20000ms);
    return w;
  }
  bool click(const testsupport::GuiOndara& g, Window w, const std::string& name) {
    return testsupport::click_when_settled(dpy_, w, g, name);
  }
  void key(KeySym sym, bool shift = false, bool ctrl = false) {
    KeyCode code = XKeysymToKeycode(dpy_, sym);
    KeyCode sh = XKeysymToKeycode(dpy_, XK_Shift_L), ct = XKeysymToKeycode(dpy_, XK_Control_L);
    // Modifiers go down before the key and come up after it, otherwise the window would see the
    // plain key. XSync makes sure the server has handled the press before the 30 ms hold begins.
    if (shift) XTestFakeKeyEvent(dpy_, sh, True, CurrentTime);
    if (ctrl) XTestFakeKeyEvent(dpy_, ct, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    XSync(dpy_, False);
    std::this_thread::sleep_for(30ms);
    XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    if (ctrl) XTestFakeKeyEvent(dpy_, ct, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(dpy_, sh, False, CurrentTime);
    XSync(dpy_, False);
    std::this_thread::sleep_for(30ms);
  }
  void type(const std::string& text) {
    for (char c : text) {
      // For ASCII letters and digits the keysym equals the character code, so a cast is enough.
      // The loop goes byte by byte, so an umlaut in UTF-8 cannot be typed this way.
      KeySym sym = c == '@' ? XK_at : c == '.' ? XK_period : c == ' ' ? XK_space : c == '-' ? XK_minus : KeySym(c);
      KeyCode code = XKeysymToKeycode(dpy_, sym);
      // Shift where the key's first level is another symbol ('@', capitals).
      key(sym, XkbKeycodeToKeysym(dpy_, code, 0, 0) != sym);
    }
  }
  // The window's picture, kept for a person to look at.
  void picture(Window w, const std::string& name) { testsupport::save_window_picture(dpy_, w, name); }
  // Used for names that end in a key the test cannot know beforehand. An empty result means that
  // no such item is shown yet.
  std::string first_item_with(const testsupport::GuiOndara& g, const std::string& prefix) {
    for (const auto& [name, r] : g.items())
      if (name.starts_with(prefix)) return name;
    return "";
  }
  std::string why(const testsupport::GuiOndara& g) { return g.err() + g.log() + slurp(g.dir() / "items.txt"); }

  // Declared first and so destroyed last, after the processes that keep files in it.
  testsupport::TempDir dir_{"od-org-e2e"};
  testsupport::EnvGuard env_{"VN_ALLOW_INSECURE_RELAY"};
  testing_relay::ScopedEnv insecure_{"VN_ALLOW_INSECURE_RELAY", "1"};
  std::optional<testing_relay::RelayProcess> relay_;
  std::vector<std::unique_ptr<testsupport::HeadlessHost>> hosts_;
  std::unique_ptr<testsupport::GuiOndara> ilse_, tomas_;
};

// One long story in which each step builds on the state left by the one before, so the blocks
// cannot be reordered or run alone. An ASSERT marks a step that later ones depend on.
TEST_F(OrgEndToEnd, AnAdminRunsHerOrganisationFromTheDevicesPageAndAMemberSeesWhatWasShared) {
  // Read from the relay's own data folder, so this is the key the relay signs tickets with. The
  // hosts need its public half when they start.
  auto signer = relay::Signer::load_or_create(dir_.path / "relay");
  ASSERT_TRUE(signer);
  fs::path kasse = start_host("Kasse Nord", signer->public_hex()), lager = start_host("Lager Süd", signer->public_hex());
  // The hosts are kept in the order they were started: 0 is "Kasse Nord", 1 is "Lager Süd".
  auto kasse_id = hosts_[0]->id(20s), lager_id = hosts_[1]->id(20s);
  ASSERT_TRUE(kasse_id && lager_id);
  // Each host redeems its job after registering.
  ASSERT_TRUE(wait_for([&] { return !fs::exists(testsupport::child_machine_folder(kasse) / "pending-setup.json") &&
                               !fs::exists(testsupport::child_machine_folder(lager) / "pending-setup.json"); },
                       30000ms))
      << slurp(kasse / "capture.log") << slurp(lager / "capture.log");
  // A job file that is gone only shows that the host has finished with it. The relay's list shows
  // that both PCs really joined.
  ASSERT_EQ(load("tok-ilse-1", org::OrgTab::Devices).devices.size(), 2u);

  // Ilse's TeamViewer list, which her TeamViewer tab shows in sections.
  fs::create_directories(dir_.path / "ilse");
  teamviewer::TeamViewerList tv;
  // The second entry has no group on purpose: it must turn up later under "Ohne Gruppe". The list
  // is saved before Ilse's window starts.
  for (auto [id, name, group] : {std::tuple{"111222333", "Lager-PC", "Werk"}, {"444555666", "Büro", ""}}) {
    teamviewer::Entry e;
    e.id = id;
    e.name = name;
    e.group = group;
    e.online = true;
    tv.entries.push_back(e);
  }
  teamviewer::save_list_to(tv, dir_.path / "ilse" / "teamviewer.json");
  ilse_ = window_for("ilse", "tok-ilse-1");
  Window w = mapped(*ilse_);
  ASSERT_NE(w, 0u) << ilse_->err();
  ASSERT_TRUE(click(*ilse_, w, "nav:devices")) << why(*ilse_);
  // The item names contain the ids the hosts were given, so this waits for exactly these two PCs
  // to be online.
  ASSERT_TRUE(wait_for([&] {
    return ilse_->item("org-pc-online:" + *kasse_id) && ilse_->item("org-pc-online:" + *lager_id);
  }, 20000ms)) << "both PCs listed online\n" << why(*ilse_);
  for (const char* tab : {"Geräte", "Gruppen", "Freigaben", "Einrichten", "Protokoll", "TeamViewer"})
    EXPECT_TRUE(ilse_->item(tab)) << tab;
  picture(w, "org-e2e-ilse-devices");

  // A rename through the dialog.
  ASSERT_TRUE(click(*ilse_, w, "rename:" + *kasse_id));
  ASSERT_TRUE(click(*ilse_, w, "rename-field")) << why(*ilse_);
  // Ctrl+A selects the old name so that typing replaces it instead of adding to it.
  key(XK_a, false, true);
  type("Kasse Ost");
  ASSERT_TRUE(click(*ilse_, w, "Speichern"));
  // The relay is asked rather than the window, so a name that changed only on screen would not
  // pass.
  EXPECT_TRUE(wait_for([&] {
    for (const auto& d : load("tok-ilse-1", org::OrgTab::Devices).devices)
      if (d.value("vnid", "") == *kasse_id) return d.value("name", "") == "Kasse Ost";
    return false;
  }, 15000ms)) << why(*ilse_);

  // A group with one PC, shared with Tomas.
  ASSERT_TRUE(click(*ilse_, w, "Gruppen"));
  // The name is typed without another click, so this click has to leave the focus in the name
  // field.
  ASSERT_TRUE(click(*ilse_, w, "new-group")) << why(*ilse_);
  type("Kassen");
  ASSERT_TRUE(click(*ilse_, w, "Gruppe anlegen"));
  std::string add_id;
  // The search result is stored inside the condition, so add_id holds the full item name once the
  // wait succeeds.
  ASSERT_TRUE(wait_for([&] { return !(add_id = first_item_with(*ilse_, "add-id:a")).empty(); }, 15000ms)) << why(*ilse_);
  // The rest of the name is the group's key: "add-id:a12" would give "12", and the buttons below
  // would then be "add-submit:a12" and "share-email:g12".
  const std::string gkey = add_id.substr(std::string("add-id:a").size());
  ASSERT_TRUE(click(*ilse_, w, add_id));
  type(*kasse_id);
  ASSERT_TRUE(click(*ilse_, w, "add-submit:a" + gkey));
  ASSERT_TRUE(wait_for([&] {
    auto groups = load("tok-ilse-1", org::OrgTab::Groups).groups;
    // The check for an empty list comes first, as there is no group 0 to look into until the relay
    // has one.
    return !groups.empty() && groups[0]["items"].size() == 1 && groups[0]["items"][0].value("ref", "") == *kasse_id;
  }, 15000ms)) << why(*ilse_);
  // The page has loaded the group again (its notice line and new row move the form down).
  ASSERT_TRUE(wait_for([&] { return ilse_->item("remote:" + *kasse_id).has_value(); }, 15000ms)) << why(*ilse_);
  ASSERT_TRUE(click(*ilse_, w, "share-email:g" + gkey));
  type("tomas@ostwerk.de");
  ASSERT_TRUE(click(*ilse_, w, "share-submit:g" + gkey));
  ASSERT_TRUE(wait_for([&] { return load("tok-ilse-1", org::OrgTab::Shares).shares.size() >= 3; }, 15000ms))
      << "two installers' rights and the group share\n" << why(*ilse_);
  picture(w, "org-e2e-ilse-groups");
  // The shares tab lists the group share and the installers' rights; the TeamViewer tab offers its import.
  ASSERT_TRUE(click(*ilse_, w, "Freigaben"));
  EXPECT_TRUE(wait_for([&] { return ilse_->item("Rechte der Einrichter") || ilse_->item("Zurücknehmen"); }, 15000ms))
      << why(*ilse_);
  picture(w, "org-e2e-ilse-shares");
  ASSERT_TRUE(click(*ilse_, w, "TeamViewer"));
  EXPECT_TRUE(wait_for([&] { return ilse_->item("tv-name:111222333").has_value(); }, 15000ms)) << why(*ilse_);
  // "Werk" comes from the first entry's group, "Ohne Gruppe" from the entry whose group is empty.
  EXPECT_TRUE(ilse_->item("tv-section:Werk") && ilse_->item("tv-section:Ohne Gruppe"));
  picture(w, "org-e2e-ilse-teamviewer");

  // "Fernsteuern" with the relay's ticket: the host admits the session without a password.
  ASSERT_TRUE(click(*ilse_, w, "Geräte"));
  ASSERT_TRUE(click(*ilse_, w, "remote:" + *lager_id));
  // The host's own log is the proof, since the window alone could not show how the session was
  // admitted.
  EXPECT_TRUE(wait_for([&] { return slurp(lager / "capture.log").find("auth: admin ticket proof accepted") != std::string::npos; },
                       30000ms))
      << slurp(lager / "capture.log") << why(*ilse_);
  auto session = hosts_[1]->wait_line(std::regex(R"(TESTHOST session code: \d{4})"), 0, nullptr, 30s);
  EXPECT_TRUE(session) << "the host runs the session";
  // The ticket has to be enough at the first try, so the log may not mention anything wrong.
  EXPECT_EQ(slurp(lager / "capture.log").find("wrong"), std::string::npos);

  // Tomas: a member's three tabs and the group Ilse shared.
  tomas_ = window_for("tomas", "tok-tomas-1");
  Window tw = mapped(*tomas_);
  ASSERT_NE(tw, 0u) << tomas_->err();
  ASSERT_TRUE(click(*tomas_, tw, "nav:devices"));
  // Waiting for this row also gives the check for absent tabs below its meaning: on a page that
  // had not loaded yet, it would pass for nothing.
  ASSERT_TRUE(wait_for([&] { return tomas_->item("org-pc:" + *kasse_id).has_value(); }, 20000ms)) << why(*tomas_);
  EXPECT_TRUE(tomas_->item("Geräte") && tomas_->item("Gruppen") && tomas_->item("TeamViewer"));
  EXPECT_FALSE(tomas_->item("Freigaben") || tomas_->item("Einrichten") || tomas_->item("Protokoll"));
  ASSERT_TRUE(click(*tomas_, tw, "Gruppen"));
  EXPECT_TRUE(wait_for([&] { return tomas_->item("group:Kassen").has_value(); }, 15000ms)) << why(*tomas_);
  picture(tw, "org-e2e-tomas-groups");

  // This PC's organisation on the settings page: Tomas's own PC belongs to none.
  ASSERT_TRUE(click(*tomas_, tw, "nav:settings"));
  EXPECT_TRUE(wait_for([&] { return tomas_->item("Neu abfragen").has_value(); }, 15000ms)) << why(*tomas_);
  picture(tw, "org-e2e-tomas-settings");
}

TEST_F(OrgEndToEnd, SignedOutTheDevicesPageAsksToSignInAndLeadsToTheAccountSettings) {
  fs::path d = dir_.path / "nobody";
  // The window is built directly and not through window_for, so no session is saved and it starts
  // signed out.
  testsupport::GuiOndara g(d, relay_->ws_url(), {}, {"OD_NO_WEBPANEL=1", "VN_TESTHOST=1"});
  Window w = mapped(g);
  ASSERT_NE(w, 0u) << g.err();
  ASSERT_TRUE(click(g, w, "nav:devices"));
  // The sign-in button shows that the page is drawn. Only then does a missing "Freigaben" tab say
  // anything.
  ASSERT_TRUE(wait_for([&] { return g.item("Zur Anmeldung").has_value(); }, 15000ms)) << why(g);
  EXPECT_TRUE(g.item("Geräte") && g.item("Gruppen") && g.item("TeamViewer"));
  EXPECT_FALSE(g.item("Freigaben"));
  picture(w, "org-e2e-signed-out");
  ASSERT_TRUE(click(g, w, "Zur Anmeldung"));
  // Both halves are needed: the account tab has to appear and the sign-in button of the page just
  // left has to be gone.
  EXPECT_TRUE(wait_for([&] { return g.item("tab:set.account").has_value() && !g.item("Zur Anmeldung"); }, 15000ms))
      << why(g);
}

}  // namespace
