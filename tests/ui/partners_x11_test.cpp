// A real `ondara` main window on the test X server against od-relay, with what the
// program's own service table gives it: saved partners on the start page, the
// add-device dialog, a saved password used on connect, the sound devices of the
// private PulseAudio daemon in the settings, and the status line.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "app/i18n.hpp"
#include "base/json.hpp"
#include "contacts/partners/partners.hpp"
#include "net/http_api.hpp"
#include "security/device_password.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/gui_ondara.hpp"
#include "tests/support/headless_host.hpp"
#include "tests/support/pulse_fixture.hpp"

// Last: Xlib's macros clash with the headers above.
#include "tests/support/window_suite.hpp"
#include "tests/support/x11_items.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_relay::RelayProcess;
using testsupport::slurp;
using testsupport::wait_for;

const char* kTwoPartners = R"({
  "version": 0,
  "entries": [
    {"id": "111222333", "name": "Kasse", "last": 100, "count": 1, "seconds": 0, "favorite": false,
     "secret": null, "group": "", "note": "", "at": 100, "deleted": false},
    {"id": "444555666", "name": "Lager", "last": 200, "count": 2, "seconds": 5, "favorite": false,
     "secret": null, "group": "", "note": "", "at": 200, "deleted": false}
  ]
})";

class PartnersX11 : public testsupport::WindowSuite {
 protected:
  PartnersX11() : WindowSuite("partners-x11") {}
  void SetUp() override {
    WindowSuite::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(cfg());
    relay_ = std::make_unique<RelayProcess>(std::vector<std::string>{"--insecure"});
  }
  fs::path cfg() const { return dir_ / "cfg"; }

  // The window, mapped; 0 when it never came.
  // `test_screen`: the synthetic screen of the host, which has no voice link.
  Window start(bool test_screen = true, std::string program = ONDARA_BUILD_DIR "/ondara") {
    std::vector<std::string> env = {"VN_AUTOCONFIRM=1"};
    if (test_screen) env.push_back("VN_TESTHOST=1");
    if (const char* pulse = std::getenv("PULSE_SERVER")) env.push_back(std::string("PULSE_SERVER=") + pulse);
    app_ = std::make_unique<testsupport::GuiOndara>(cfg(), relay_->ws_url(), std::vector<std::string>{}, env,
                                                    std::move(program));
    Window w = 0;
    wait_for([&] { return (w = testsupport::window_of_pid(dpy_, app_->pid(), true)) != 0; }, 15000ms);
    return w;
  }
  bool has(const std::string& name, std::chrono::milliseconds limit = 10000ms) {
    return wait_for([&] { return app_->item(name).has_value(); }, limit);
  }
  // Clicks an item once its place has stayed the same over two rewrites of the list.
  bool click(Window w, const std::string& name) {
    if (!has(name)) return false;
    auto r = app_->item(name);
    for (int i = 0; i < 10 && r; ++i) {
      std::this_thread::sleep_for(700ms);
      auto again = app_->item(name);
      if (again && again->x0 == r->x0 && again->y0 == r->y0 && again->x1 == r->x1 && again->y1 == r->y1) break;
      r = again;
    }
    if (!r) return false;
    testsupport::xtest_click(dpy_, w, r->cx(), r->cy());
    std::this_thread::sleep_for(150ms);
    return true;
  }
  void type(const std::string& text) { testsupport::type_keys(dpy_, text); }
  // The name of the first item that begins with `prefix`, once there is one.
  std::optional<std::string> item_starting(const std::string& prefix) {
    std::optional<std::string> found;
    wait_for([&] {
      for (const auto& [name, r] : app_->items())
        if (name.starts_with(prefix)) found = name;
      return found.has_value();
    });
    return found;
  }
  std::string report() { return slurp(cfg() / "items.txt") + slurp(cfg() / "stderr.txt"); }

  // Adds a partner through the devices page's dialog.
  void add_partner(Window w, const std::string& id, const std::string& name, const std::string& password) {
    ASSERT_TRUE(click(w, "nav:devices"));
    ASSERT_TRUE(click(w, std::string(i18n::tr("dev.add")))) << report();
    ASSERT_TRUE(click(w, "field:add_id")) << report();
    type(id);
    ASSERT_TRUE(click(w, "field:add_name"));
    type(name);
    if (!password.empty()) {
      ASSERT_TRUE(click(w, "field:add_password"));
      type(password);
    }
    ASSERT_TRUE(click(w, std::string(i18n::tr("dev.add_ok"))));
    ASSERT_TRUE(wait_for([&] { return !app_->item("field:add_id"); })) << "the dialog closes\n" << report();
  }

};

TEST_F(PartnersX11, SavedPartnersShowInTheRecentListAndMenuAndAnAddedOneSurvivesARestart) {
  std::ofstream(cfg() / "partners.json") << kTwoPartners;
  Window w = start();
  ASSERT_NE(w, 0u) << report();
  EXPECT_TRUE(has("recent:111222333", 15000ms)) << report();
  EXPECT_TRUE(has("recent:444555666"));
  ASSERT_TRUE(click(w, "combo:recent"));
  EXPECT_TRUE(has("recent_pick:111222333")) << report();
  EXPECT_TRUE(has("recent_pick:444555666"));
  // Choosing an entry puts its ID into the partner field.
  ASSERT_TRUE(click(w, "recent_pick:111222333"));

  add_partner(w, "777888999", "filiale", "");
  EXPECT_TRUE(wait_for([&] { return slurp(cfg() / "partners.json").find("777888999") != std::string::npos; }));

  app_.reset();
  w = start();
  ASSERT_NE(w, 0u) << report();
  EXPECT_TRUE(has("recent:777888999", 15000ms)) << report();
  EXPECT_TRUE(has("recent:111222333"));
  EXPECT_TRUE(has("recent:444555666"));
  auto book = partners::parse_book(slurp(cfg() / "partners.json"));
  ASSERT_TRUE(book);
  const partners::Partner* added = partners::find(book->entries, "777888999");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->name, "filiale");
}

// A saved partner renamed, regrouped and given a password from its edit dialog, and
// another one removed there; the file after a restart holds what the window did.
TEST_F(PartnersX11, APartnerIsEditedAndAnotherRemovedFromTheWindow) {
  std::ofstream(cfg() / "partners.json") << kTwoPartners;
  Window w = start();
  ASSERT_NE(w, 0u) << report();
  ASSERT_TRUE(click(w, "recent_edit:111222333")) << report();
  ASSERT_TRUE(click(w, "field:edit_name")) << report();
  type("hauptkasse");
  ASSERT_TRUE(click(w, "field:edit_group"));
  type("filiale");
  ASSERT_TRUE(click(w, "field:edit_password"));
  type("neu123");
  EXPECT_FALSE(app_->item("check:edit_forget")) << "nothing is stored to forget yet";
  ASSERT_TRUE(click(w, "edit:save"));
  ASSERT_TRUE(wait_for([&] { return !app_->item("field:edit_name"); })) << "the dialog closes\n" << report();
  EXPECT_TRUE(has("recent_label:111222333:hauptkasse")) << report();

  ASSERT_TRUE(click(w, "recent_edit:444555666")) << report();
  ASSERT_TRUE(click(w, "edit:remove"));
  EXPECT_TRUE(app_->item("field:edit_name")) << "one click does not remove";
  ASSERT_TRUE(click(w, "edit:remove_confirm")) << report();
  EXPECT_TRUE(wait_for([&] { return !app_->item("recent:444555666"); })) << report();

  app_.reset();
  w = start();
  ASSERT_NE(w, 0u) << report();
  EXPECT_TRUE(has("recent_label:111222333:hauptkasse", 15000ms)) << report();
  EXPECT_FALSE(has("recent:444555666", 1500ms)) << "the removed partner stays away after a restart";
  auto book = partners::parse_book(slurp(cfg() / "partners.json"));
  ASSERT_TRUE(book);
  const partners::Partner* kept = partners::find(book->entries, "111222333");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->name, "hauptkasse");
  EXPECT_EQ(kept->group, "filiale");
  EXPECT_TRUE(kept->secret.has_value());
  EXPECT_EQ(kept->count, 1u) << "editing is no connection";
  EXPECT_EQ(partners::find(book->entries, "444555666"), nullptr);
  // The removal stays as a tombstone without a secret, for the account sync to carry.
  auto gone = std::find_if(book->entries.begin(), book->entries.end(), [](auto& p) { return p.id == "444555666"; });
  ASSERT_NE(gone, book->entries.end());
  EXPECT_TRUE(gone->deleted);
  EXPECT_FALSE(gone->secret);

  // The restarted window opens the sealed password (it offers to forget it) and forgets it.
  ASSERT_TRUE(click(w, "recent_edit:111222333")) << report();
  ASSERT_TRUE(click(w, "check:edit_forget")) << report();
  ASSERT_TRUE(click(w, "edit:save"));
  EXPECT_TRUE(wait_for([&] {
    auto b = partners::parse_book(slurp(cfg() / "partners.json"));
    const partners::Partner* p = b ? partners::find(b->entries, "111222333") : nullptr;
    return p && !p->secret && p->name == "hauptkasse";
  })) << slurp(cfg() / "partners.json");
}

// Right after a start the saved partners show whether they are online, not only one
// that was just added: a headless host on the relay reads online, an ID nobody holds not.
TEST_F(PartnersX11, SavedPartnersShowTheirPresenceAfterAStart) {
  const fs::path hdir = dir_ / "host";
  fs::create_directories(hdir);
  const char* display = std::getenv("DISPLAY");
  testsupport::HeadlessHost host(ONDARA_BUILD_DIR "/ondara",
                                 {"VN_RELAY=" + relay_->ws_url(), "VN_ALLOW_INSECURE_RELAY=1", "VN_PASSWORD=geheim77",
                                  "VN_TESTHOST=1", "VN_CONFIG=" + hdir.string(), "HOME=" + hdir.string(),
                                  "PATH=/usr/bin:/bin", "VN_REGISTRY_ROOT=" + (hdir / "registry").string(),
                                  std::string("DISPLAY=") + (display ? display : ":0")});
  auto id = host.id(30s);
  ASSERT_TRUE(id) << "the headless host has no ID";
  std::string book = kTwoPartners;
  book.replace(book.find("444555666"), 9, *id);
  std::ofstream(cfg() / "partners.json") << book;
  Window w = start();
  ASSERT_NE(w, 0u) << report();
  auto online = [&](const std::string& partner) {
    for (const auto& [name, r] : app_->items())
      if (name.starts_with("recent_label:" + partner + ":")) return name.ends_with(":online");
    return false;
  };
  EXPECT_TRUE(wait_for([&] { return online(*id); }, 20s)) << report();
  EXPECT_TRUE(has("recent:111222333"));
  EXPECT_FALSE(online("111222333")) << report();
}

// When no session window can start (the program file was replaced under the running
// program), the session runs in the main window: the window is its viewport, with its
// bar and without the start page's panels over the picture.
TEST_F(PartnersX11, AnInWindowSessionHasTheWholeWindowWithItsBar) {
  testsupport::HeadlessHost host(ONDARA_BUILD_DIR "/ondara",
                                 testsupport::test_host_env(relay_->ws_url(), dir_ / "host", "geheim77"));
  auto id = host.id(15s);
  ASSERT_TRUE(id);
  const fs::path copy = dir_ / "bin" / "ondara";
  fs::create_directories(copy.parent_path());
  fs::copy_file(ONDARA_BUILD_DIR "/ondara", copy);
  Window w = start(true, copy.string());
  ASSERT_NE(w, 0u) << report();
  add_partner(w, *id, "werkstatt", "geheim77");
  fs::remove(copy);
  ASSERT_TRUE(click(w, "nav:home"));
  ASSERT_TRUE(click(w, "recent:" + *id)) << report();
  ASSERT_TRUE(host.wait_line(std::regex(R"(TESTHOST session code: \d{4})"), 0, nullptr, 20s))
      << "no session\n" << report();
  auto has_prefix = [&](const std::string& prefix) {
    for (const auto& [name, r] : app_->items())
      if (name.starts_with(prefix)) return true;
    return false;
  };
  EXPECT_TRUE(wait_for([&] { return has_prefix("bar:") && !has_prefix("nav:"); }, 20s))
      << "the session bar shows and the start page's panels do not\n" << report();
  EXPECT_NE(app_->log().find("session runs in this window"), std::string::npos) << app_->log();
  EXPECT_FALSE(testsupport::child_with_arg(app_->pid(), "--session-window"));
}

// A partner added with its password connects from the recent list without asking.
TEST_F(PartnersX11, ASavedPasswordIsUsedOnConnect) {
  testsupport::HeadlessHost host(ONDARA_BUILD_DIR "/ondara",
                                 testsupport::test_host_env(relay_->ws_url(), dir_ / "host", "geheim77"));
  auto id = host.id(15s);
  ASSERT_TRUE(id);
  Window w = start();
  ASSERT_NE(w, 0u) << report();
  add_partner(w, *id, "werkstatt", "geheim77");
  ASSERT_TRUE(click(w, "nav:home"));
  ASSERT_TRUE(click(w, "recent:" + *id)) << report();
  EXPECT_FALSE(has("field:pwask", 1500ms)) << "no password prompt";
  EXPECT_TRUE(wait_for([&] { return testsupport::child_with_arg(app_->pid(), "--session-window").has_value(); }))
      << report();
  auto session = host.wait_line(std::regex(R"(TESTHOST session code: \d{4})"), 0, nullptr, 20s);
  EXPECT_TRUE(session) << "the saved password opened the session\n" << report();
}

// The settings page lists the daemon's sinks and sources by their names; the chosen
// microphone is the one this PC's voice link opens when a viewer connects.
TEST_F(PartnersX11, TheSoundChoosersListTheDaemonsDevicesAndTheChosenMicIsOpened) {
  if (auto why = testsupport::pulse_missing()) GTEST_FAIL() << *why;
  testsupport::PulseModule mic("module-null-sink",
                               {"sink_name=od_partners_mic", "sink_properties=device.description=OdPartnersMikro"});
  ASSERT_TRUE(mic.index) << "a null sink for the test";
  Window w = start(false);
  ASSERT_NE(w, 0u) << report();
  std::optional<std::string> id;
  ASSERT_TRUE(wait_for(
      [&] {
        for (const auto& [name, r] : app_->items())
          if (name.starts_with("own_id:") && name.find_first_of("0123456789") != std::string::npos) id = name.substr(7);
        return id.has_value();
      },
      15000ms));
  ASSERT_TRUE(click(w, "nav:settings"));
  ASSERT_TRUE(click(w, "tab:set.audio"));
  // The speaker list: every sink the daemon names.
  auto sinks = testsupport::pactl({"list", "sinks"}).out;
  std::vector<std::string> descriptions;
  std::regex desc(R"(Description: (.+))");
  for (std::sregex_iterator it(sinks.begin(), sinks.end(), desc), end; it != end; ++it) descriptions.push_back((*it)[1]);
  ASSERT_FALSE(descriptions.empty());
  auto speakers = item_starting("##spk_dev:");
  ASSERT_TRUE(speakers) << report();
  EXPECT_EQ(speakers->find("(-)"), std::string::npos) << "the default speaker has a name: " << *speakers;
  ASSERT_TRUE(click(w, *speakers));
  for (const auto& d : descriptions) EXPECT_TRUE(has("##spk_dev_pick:" + d)) << d << "\n" << report();
  ASSERT_TRUE(click(w, "tab:set.audio"));  // a click beside the list closes it
  // The microphone list: the monitors of those sinks; the test's one is chosen.
  auto mics = item_starting("##mic_dev:");
  ASSERT_TRUE(mics) << report();
  ASSERT_TRUE(click(w, *mics));
  ASSERT_TRUE(has("##mic_dev_pick:Monitor of OdPartnersMikro")) << report();
  for (const auto& d : descriptions) EXPECT_TRUE(has("##mic_dev_pick:Monitor of " + d)) << d;
  ASSERT_TRUE(click(w, "##mic_dev_pick:Monitor of OdPartnersMikro"));
  ASSERT_TRUE(has("##mic_dev:Monitor of OdPartnersMikro")) << report();
  ASSERT_TRUE(click(w, std::string(i18n::tr("set.mic_default"))));
  ASSERT_TRUE(wait_for([&] {
    std::string look = slurp(cfg() / "appearance.json");
    return look.find("\"mic_on\": true") != std::string::npos || look.find("\"mic_on\":true") != std::string::npos;
  })) << slurp(cfg() / "appearance.json");

  // A viewer connects to this PC: its voice link opens the chosen microphone.
  std::string raw_id;
  for (char c : *id)
    if (c != ' ') raw_id += c;
  setenv("VN_CONFIG", cfg().c_str(), 1);
  setenv("HOME", cfg().c_str(), 1);
  std::optional<std::string> pw;
  {
    testsupport::ChildMachineData as_the_pc(cfg());
    pw = crypto::load_device_password();
  }
  unsetenv("VN_CONFIG");
  ASSERT_TRUE(pw);
  fs::path vdir = dir_ / "viewer";
  fs::create_directories(vdir);
  pid_t viewer = testsupport::exec_child(
      {ONDARA_BUILD_DIR "/ondara", "--connect", raw_id, *pw},
      {"VN_CONFIG=" + vdir.string(), "HOME=" + vdir.string(), "VN_RELAY=" + relay_->ws_url(),
       "VN_ALLOW_INSECURE_RELAY=1"},
      (vdir / "out.txt").string(), (vdir / "err.txt").string());
  EXPECT_TRUE(wait_for([&] { return app_->log().find("Mikrofon: Monitor of OdPartnersMikro @") != std::string::npos; },
                       20000ms))
      << app_->log() << slurp(vdir / "out.txt");
  testsupport::end_child(viewer);
}

// A meeting link handed in by a second start opens the meeting screen once the user agrees,
// and the meeting is the first of the own meetings at the next start.
TEST_F(PartnersX11, AMeetingLinkOpensTheMeetingScreenAndIsRemembered) {
  // The meeting is on the relay the window talks to, which serves its meetings too.
  relay_ = std::make_unique<RelayProcess>(std::vector<std::string>{"--insecure", "--token", "alice:tok-alice"});
  testing_relay::ScopedEnv insecure("VN_ALLOW_INSECURE_RELAY", "1");
  std::string base = "http://127.0.0.1:" + std::to_string(relay_->port());
  auto made = account::send_request(base + "/api/meeting", std::string_view("tok-alice"),
                                    std::string_view(R"({"termin":null,"termin_text":"","titel":"Link"})"));
  ASSERT_TRUE(made && made->status == 200) << (made ? std::to_string(made->status) : made.error().text());
  auto meeting = nlohmann::json::parse(made->body, nullptr, false);
  const std::string room = meeting.value("id", ""), pass = meeting.value("passwort", "");
  ASSERT_FALSE(room.empty()) << made->body;
  Window w = start();
  ASSERT_NE(w, 0u) << report();
  ASSERT_TRUE(has("nav:home", 15000ms));
  std::ofstream(cfg() / "inbox.txt") << "ondara://meet/" + room + "?pass=" + pass;
  ASSERT_TRUE(click(w, std::string(i18n::tr_literal("Dem Meeting beitreten")))) << report();
  EXPECT_TRUE(wait_for([&] {
    for (const auto& [name, r] : app_->items())
      if (name.starts_with("meet.prejoin.") || name.starts_with("meet.waiting.")) return true;
    return false;
  }, 15000ms)) << report();
  EXPECT_TRUE(wait_for([&] { return slurp(cfg() / "meine-meetings.json").find(room) != std::string::npos; }));
}

TEST_F(PartnersX11, ANewPasswordShowsItsStatusInTheStatusLine) {
  Window w = start();
  ASSERT_NE(w, 0u) << report();
  ASSERT_TRUE(click(w, "icon:refresh"));
  ASSERT_TRUE(click(w, std::string(i18n::tr("pw.overwrite_yes")))) << report();
  EXPECT_TRUE(has("status_text:" + std::string(i18n::tr("pw.saved")))) << report();
}

}  // namespace
