// An attended host asks in its main window when its own prompt process gives no
// answer: od-relay, an `ondara` main window as the host (asking, no VN_AUTOCONFIRM),
// `ondara --connect` as the viewer, and XTest clicks into the host's request window.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "app/i18n.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/gui_ondara.hpp"

// Last: Xlib's macros clash with the headers above.
#include "tests/support/x11_windows.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_relay::make_temp_dir;
using testing_relay::RelayProcess;
using testsupport::GuiOndara;
using testsupport::slurp;
using testsupport::wait_for;

const std::string kPassword = "frag mich 4";
constexpr auto kWait = 15000ms;  // a loaded machine starts processes slowly

// The own ID the host's start page shows, as digits.
std::optional<std::string> shown_id(const GuiOndara& host) {
  for (const auto& [name, r] : host.items()) {
    if (!name.starts_with("own_id:")) continue;
    std::string digits;
    for (char c : name.substr(7)) {
      if (c >= '0' && c <= '9') digits += c;
    }
    if (digits.size() >= 9) return digits;
  }
  return std::nullopt;
}

// How the prompt process fails, and what the person then answers in the main window.
struct Case {
  const char* name;
  bool request_unwritable;  // the request file cannot be written, so no prompt starts; else the prompt is killed
  bool hidden;              // the host runs in the tray, its main window not shown
  const char* button;       // the request window's item
  const char* host_line;    // what the host logs for the decision
  bool admitted;            // the viewer gets the picture, else it is told of the decline
};

const Case kCases[] = {
    {"KilledPromptAllow", false, false, "request.allow", "auth: confirmed at the PC\n", true},
    {"KilledPromptDecline", false, false, "request.decline", "auth: declined at the PC\n", false},
    {"NoPromptAllow", true, false, "request.allow", "auth: confirmed at the PC\n", true},
    {"HiddenWindowComesUp", false, true, "request.allow", "auth: confirmed at the PC\n", true},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class AttendedHostX11 : public testsupport::XTestDisplayTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    testsupport::XTestDisplayTest::SetUp();
    if (HasFatalFailure()) return;
    dir_ = make_temp_dir("attended");
    relay_ = std::make_unique<RelayProcess>(std::vector<std::string>{"--insecure"});
  }
  void TearDown() override {
    viewer_.reset();
    host_.reset();
    relay_.reset();
    testsupport::XTestDisplayTest::TearDown();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void start_host(bool request_unwritable, bool hidden) {
    fs::path cfg = dir_ / "host";
    fs::create_directories(cfg);
    // A folder where the request file goes: writing it fails.
    if (request_unwritable) fs::create_directories(cfg / "consent-request.json");
    std::ofstream(cfg / "consent.json")
        << R"({"consent":"ask","indicator":false,"source":"local","set_at":0,"set_by":"test"})";
    host_ = std::make_unique<GuiOndara>(cfg, relay_->ws_url(), hidden ? std::vector<std::string>{"--tray"} : std::vector<std::string>{},
                                     std::vector<std::string>{"VN_PASSWORD=" + kPassword, "VN_TESTHOST=1"});
  }
  void start_viewer(const std::string& id) {
    viewer_ = std::make_unique<GuiOndara>(dir_ / "viewer", relay_->ws_url(),
                                       std::vector<std::string>{"--connect", id, kPassword}, std::vector<std::string>{});
  }

  Window main_window() { return testsupport::window_of_pid(dpy_, host_->pid(), true); }

  // Clicks the item once its place has stayed the same over two rewrites of the list.
  bool click_item(Window w, const std::string& name) {
    std::optional<testsupport::ItemRect> r;
    if (!wait_for([&] { return (r = host_->item(name)).has_value(); }, 15000ms)) return false;
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(700ms);
      auto again = host_->item(name);
      if (!again) return false;
      if (*again == *r) break;
      r = again;
    }
    testsupport::xtest_click(dpy_, w, r->cx(), r->cy());
    return true;
  }

  fs::path dir_;
  std::unique_ptr<RelayProcess> relay_;
  std::unique_ptr<GuiOndara> host_, viewer_;
};

TEST_P(AttendedHostX11, APromptGivingNoAnswerLeavesTheRequestToTheMainWindow) {
  const Case& c = GetParam();
  start_host(c.request_unwritable, c.hidden);
  std::optional<std::string> id;
  ASSERT_TRUE(wait_for([&] { return (id = shown_id(*host_)).has_value(); }, 20000ms))
      << "the host's main window shows no ID\n" << host_->out() << host_->log();
  Window w = 0;
  if (c.hidden) {
    std::this_thread::sleep_for(1000ms);
    ASSERT_EQ(main_window(), 0u) << "the tray start shows its main window";
  } else {
    ASSERT_TRUE(wait_for([&] { return (w = main_window()) != 0; }, kWait)) << "the host's main window is not mapped";
  }
  start_viewer(*id);

  if (c.request_unwritable) {
    ASSERT_TRUE(wait_for([&] {
      return std::regex_search(host_->log(),
                               std::regex("auth: confirmation dialog not started \\(.+\\) - asking in the main window\n"));
    }, kWait)) << host_->log();
    EXPECT_FALSE(testsupport::child_with_arg(host_->pid(), "--consent-prompt"));
  } else {
    std::optional<pid_t> prompt;
    ASSERT_TRUE(wait_for([&] { return (prompt = testsupport::child_with_arg(host_->pid(), "--consent-prompt")).has_value(); }, kWait))
        << "the host started no prompt process\n" << host_->log();
    // While the prompt process shows the request, the main window leaves it alone.
    std::this_thread::sleep_for(1200ms);
    EXPECT_FALSE(host_->item(c.button)) << "the request window is drawn while the prompt shows the request";
    ASSERT_EQ(kill(*prompt, SIGKILL), 0);
    ASSERT_TRUE(wait_for([&] {
      return host_->log().find("auth: confirmation dialog ended without answer (None) - asking in the main window\n") !=
             std::string::npos;
    }, kWait)) << host_->log();
  }
  // The main window comes up for the request.
  ASSERT_TRUE(wait_for([&] { return (w = main_window()) != 0; }, kWait)) << "the host's main window is not shown";
  ASSERT_TRUE(click_item(w, c.button)) << "the main window shows no request window\n" << host_->log();
  EXPECT_TRUE(wait_for([&] { return host_->log().find(c.host_line) != std::string::npos; }, kWait)) << host_->log();
  const std::string viewer_text = c.admitted ? "Bild " : std::string(i18n::tr("viewer.err.declined"));
  EXPECT_TRUE(wait_for([&] { return (viewer_->out() + viewer_->err()).find(viewer_text) != std::string::npos; }, kWait))
      << "viewer:\n" << viewer_->out() << viewer_->err() << "\nhost:\n" << host_->log();
  // The answered request leaves the window.
  EXPECT_TRUE(wait_for([&] { return !host_->item(c.button); }, 5000ms));
}

INSTANTIATE_TEST_SUITE_P(Answers, AttendedHostX11, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
