// The assistant in the real session window: od-relay answering from a script,
// `ondara --headless` on the suite's display A with a small client that records
// key presses, and `ondara --session-window` on a second display B, driven by
// XTest: the Corvo entry, a request typed into the panel, the command allowed.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "assist/corvo.hpp"
#include "base/json.hpp"
#include "tests/media_capture/x11_fixture.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/headless_host.hpp"
#include "tests/support/styled_session.hpp"
#include "tests/viewer/second_display.hpp"
#include "app/appearance.hpp"
#include "gui/style.hpp"
#include "viewer/session_screen.hpp"
#include "viewer/sesswin_launch.hpp"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include "tests/support/x11_windows.hpp"
#include <imgui.h>
#include <png.h>

namespace {

using namespace std::chrono_literals;
using namespace testing_relay;
using nlohmann::json;

// Given to the host through VN_PASSWORD and to the session window through open_session_window; the
// login works only while both use the same value.
const std::string kPassword = "corvo fenster 5";

// f is called again and again until it holds or the limit runs out, so a predicate with side
// effects, such as the one that collects typed keys, must bear repeated calls.
template <class F>
bool wait_for(F f, std::chrono::milliseconds limit = 30000ms) {
  return testsupport::eventually(f, limit, 30ms);
}

// What the session window's controls see of the assistant in the headless layout.
struct ShownAssistant : assist::Assistant {
  // layout() sets this before the first frame; the answering methods do nothing, so clicks in the
  // headless layout cannot change it.
  assist::AssistantState st;
  std::string partner_id() const override { return "1"; }
  assist::AssistantState state() const override { return st; }
  void stop() override {}
  void answer_approval(bool, bool) override {}
  void ask(std::string) override {}
};

// Display A, the base fixture's, carries the host; display B carries the session window. The
// window's child process is owned by sup_, the relay and host by their pointers, and all of them
// keep their files in the four temporary directories.
class AssistSessionWindow : public capture::testing::X11Test {
 protected:
  void SetUp() override {
    X11Test::SetUp();
    if (HasFatalFailure()) return;
    aw_ = WidthOfScreen(DefaultScreenOfDisplay(dpy()));
    ah_ = HeightOfScreen(DefaultScreenOfDisplay(dpy()));
    // A flat colour gives the streamed picture a known look, which the later check for the panel's
    // own colour relies on.
    fill(0, 0, aw_, ah_, 0x305070);
    // Must be on disk before the first start, because start_host points VN_CONFIG at this
    // directory.
    std::ofstream(host_dir_ / "consent.json") << R"({"consent":"unattended","indicator":false})";
    {  // A first run gives the host its ID, which the relay's allow list then names.
      // Both processes end with this block, the host before its relay. The ID outlives them
      // because host_dir_ and relay_data_ are used again by the second start, where the test
      // asserts that the host reports the same ID.
      RelayProcess first({"--insecure"}, relay_data_);
      auto host = start_host(first.ws_url());
      auto id = host->id(30s);
      ASSERT_TRUE(id) << "no ID line from the host";
      id_ = *id;
    }
    b_ = XOpenDisplay(second_.name().c_str());
    ASSERT_NE(b_, nullptr) << "display B does not answer";
  }
  void TearDown() override {
    // Order matters here: the child goes first, then the connection to B, then the host before the
    // relay it is connected to, and last the directories in which all of them keep files.
    for (auto& [id, c] : sup_.children) platform::kill_child(c.pid);
    sup_.children.clear();
    // TearDown also runs after a failed or early-ended SetUp, when b_ is still null, and
    // XCloseDisplay must not be given a null pointer.
    if (b_) XCloseDisplay(b_);
    host_.reset();
    relay_.reset();
    // With an error code, remove_all reports a failure instead of throwing, so one stubborn
    // directory does not keep the others from being removed.
    std::error_code ec;
    for (auto& d : {host_dir_, child_dir_, relay_data_, work_}) fs::remove_all(d, ec);
    X11Test::TearDown();
  }
  std::unique_ptr<testsupport::HeadlessHost> start_host(const std::string& relay_url) {
    // getenv may return null, and a std::string must not be built from that, hence the ":0"
    // fallback below.
    const char* display = std::getenv("DISPLAY");
    return std::make_unique<testsupport::HeadlessHost>(
        ONDARA_BUILD_DIR "/ondara",
        std::vector<std::string>{"VN_RELAY=" + relay_url, "VN_ALLOW_INSECURE_RELAY=1", "VN_PASSWORD=" + kPassword,
                                 "VN_AUTOCONFIRM=1", "VN_CONFIG=" + host_dir_.string(),
                                 "VN_REGISTRY_ROOT=" + (host_dir_ / "registry").string(),
                                 "HOME=" + host_dir_.string(), "PATH=/usr/bin:/bin",
                                 std::string("DISPLAY=") + (display ? display : ":0")});
  }
  // The centres of named controls after a few headless frames of the session screen at this size.
  std::map<std::string, app_session::Point> layout(int width, int height, const assist::AssistantState& st, bool open,
                                                   const std::string& click_first = {}) {
    // Draws the same session screen inside the test process. The names and positions found here
    // hold for the real window only if width and height are that window's size.
    testsupport::StyledSession screen;
    auto fake = std::make_shared<ShownAssistant>();
    fake->st = st;
    screen.v.assistant = fake;
    screen.v.assistant_open = open;
    std::map<std::string, app_session::Point> out;
    std::optional<app_session::Point> first;
    // The pointer rests on click_first from the frame after it is first seen and clicks only in
    // frame 3. For "mehr" seen in frame 0, frames 1 and 2 hover, frame 3 clicks, and 4 to 7 leave
    // time for the menu to appear. A control first seen in frame 3 or later is never clicked.
    for (int f = 0; f < 8; ++f) {
      screen.frame(width, height, first, first && f == 3);
      // Later frames overwrite earlier centres, and a name that is no longer drawn keeps its last
      // one. A control from x 10 to 30 yields 20.
      for (auto& [name, r] : screen.v.control_rects) out[name] = app_session::Point{(r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2};
      if (!click_first.empty() && !first && out.count(click_first)) first = out[click_first];
    }
    return out;
  }
  // Sends the bare keycode without modifiers, so it suits only keysyms that need no Shift. The
  // flush is needed because Xlib buffers requests and nothing here waits for a reply.
  void key_on_b(KeySym sym, bool down) {
    XTestFakeKeyEvent(b_, XKeysymToKeycode(b_, sym), down, CurrentTime);
    XFlush(b_);
  }
  void tap_on_b(KeySym sym) {
    key_on_b(sym, true);
    std::this_thread::sleep_for(40ms);
    key_on_b(sym, false);
    std::this_thread::sleep_for(60ms);
  }
  void click_on_b(Window w, app_session::Point p) { testsupport::xtest_click(b_, w, int(p.x), int(p.y)); }
  // Null until the supervisor has a child for this ID. It is looked up afresh on each call, so no
  // pointer is kept across a supervise pass that may change the children.
  const app_sesswin::SessionChild* the_child() { return app_sesswin::child(sup_.children, id_); }
  bool save_png(Window w, const fs::path& file) {
    XWindowAttributes a;
    XGetWindowAttributes(b_, w, &a);
    XImage* img = XGetImage(b_, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    if (!img) return false;
    // Rows are packed with no padding, three bytes a pixel: in a window 100 wide, pixel x 2, y 1
    // starts at (100 + 2) * 3 = 306.
    std::vector<uint8_t> rgb(size_t(a.width) * a.height * 3);
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x) {
        // The shifts expect a visual with eight bits per channel, red highest and blue lowest.
        unsigned long p = XGetPixel(img, x, y);
        uint8_t* o = &rgb[(size_t(y) * a.width + x) * 3];
        o[0] = uint8_t(p >> 16), o[1] = uint8_t(p >> 8), o[2] = uint8_t(p);
      }
    // Frees the pixel data along with the structure, so everything has to be copied out before
    // this.
    XDestroyImage(img);
    png_image out{};
    out.version = PNG_IMAGE_VERSION;
    out.width = uint32_t(a.width);
    out.height = uint32_t(a.height);
    out.format = PNG_FORMAT_RGB;
    // A row stride of 0 lets libpng work it out from width and format, which fits the packed rows
    // above.
    bool ok = png_image_write_to_file(&out, file.c_str(), 0, rgb.data(), 0, nullptr) != 0;
    png_image_free(&out);
    return ok;
  }

  // Covers the test process itself; the host and the session window get the variable through their
  // own environment lists.
  ScopedEnv insecure_{"VN_ALLOW_INSECURE_RELAY", "1"};
  fs::path host_dir_ = make_temp_dir("ai-host"), child_dir_ = make_temp_dir("ai-child");
  fs::path relay_data_ = make_temp_dir("ai-relay"), work_ = make_temp_dir("ai-work");
  std::unique_ptr<RelayProcess> relay_;
  std::unique_ptr<testsupport::HeadlessHost> host_;
  testsupport::SecondDisplay second_;
  Display* b_ = nullptr;
  std::string id_;
  int aw_ = 0, ah_ = 0;
  app_sesswin::Supervisor sup_;
};

// The request travels from the panel on B through the relay's script to the host on A. Three
// effects are checked in turn: the panel opens, the scripted text arrives as key presses on A, and
// the allowed command leaves its file.
TEST_F(AssistSessionWindow, ARequestFromThePanelTypesOnTheHostAndRunsTheAllowedCommand) {
  fs::path ran = work_ / "ran.txt";
  std::string command = "echo corvo-x11 > " + ran.string();
  // Each step's expectation names the outcome of the step before: "hallo" from the panel brings
  // the typing, its result "typed" brings the shell command, and that command's "exit code 0"
  // brings the end.
  json script = json::array({
      {{"answer", {{"raw", "t1"}, {"say", "Ich tippe."}, {"action", {{"type", "type"}, {"text", "corvo"}}}}},
       {"expect", {{"last_role", "user"}, {"last_contains", "hallo"}, {"picture", true}}}},
      {{"answer", {{"raw", "t2"}, {"action", {{"type", "shell"}, {"shell", "cmd"}, {"command", command}}}}},
       {"expect", {{"last_contains", "typed"}}}},
      {{"answer", {{"raw", "t3"}, {"action", {{"type", "done"}, {"text", "Erledigt."}}}}},
       {"expect", {{"last_contains", "exit code 0"}}}},
  });
  std::ofstream(work_ / "script.json") << script.dump();
  // The token belongs to the same account that is allowed to use the assistant with this host, and
  // the token hook below has to return it. The allow list needs id_, which is why SetUp runs the
  // host once beforehand.
  relay_ = std::make_unique<RelayProcess>(std::vector<std::string>{"--insecure", "--token", "alice:tok-1", "--ai-allow",
                                                                   "alice:" + id_, "--ai-script",
                                                                   (work_ / "script.json").string()},
                                          relay_data_);
  host_ = start_host(relay_->ws_url());
  ASSERT_EQ(host_->id(30s), id_);

  auto& h = sup_.hooks;
  // Runs when the supervisor starts the window, so relay_ must already exist for its address. The
  // child gets display B and a config directory of its own, apart from the host's.
  h.spawn = [this]() {
    std::vector<std::string> env = {"DISPLAY=" + second_.name(), "VN_RELAY=" + relay_->ws_url(),
                                    "VN_ALLOW_INSECURE_RELAY=1", "VN_CONFIG=" + child_dir_.string(),
                                    "HOME=" + child_dir_.string(), "PATH=/usr/bin:/bin", "VN_NOP2P=1",
                                    "VN_XTEST_IS_KEYBOARD=1"};
    return platform::spawn_piped(ONDARA_BUILD_DIR "/ondara", {"--session-window"}, &env);
  };
  h.token = [] { return std::string("tok-1"); };
  h.lang = [] { return std::string("de"); };
  app_sesswin::open_session_window(sup_, id_, {app_sesswin::SessionAuth::Kind::Password, kPassword});
  // Makes a supervise pass before each look at the condition, because the child's window handle
  // and state are read from what the supervisor holds.
  auto supervise_until = [&](auto f, std::chrono::milliseconds limit) {
    return wait_for(
        [&] {
          app_sesswin::supervise_children(sup_);
          return f();
        },
        limit);
  };
  // Fatal on failure, since the handle is used as an X window on B from here on and a zero would
  // make those calls meaningless.
  ASSERT_TRUE(supervise_until([&] { return the_child() && the_child()->hwnd != 0 && the_child()->state == 1; }, 40000ms));
  Window w = Window(the_child()->hwnd);
  std::this_thread::sleep_for(1500ms);  // the relay's allowed answer and a few frames

  // A client on A that records what is typed on the host.
  Display* a2 = XOpenDisplay(nullptr);
  ASSERT_NE(a2, nullptr);
  Window target = XCreateSimpleWindow(a2, DefaultRootWindow(a2), 20, 20, 100, 60, 0, 0, 0x777777);
  XSelectInput(a2, target, KeyPressMask);
  XMapRaised(a2, target);
  XSync(a2, False);
  std::this_thread::sleep_for(100ms);
  // The X server answers a focus request for a window that is not yet viewable with an error,
  // which by default ends the process; hence the sync and the pause after mapping.
  XSetInputFocus(a2, target, RevertToParent, CurrentTime);
  XSync(a2, False);

  XWindowAttributes size;
  // The real size goes into layout(), so the positions computed headless match this window.
  XGetWindowAttributes(b_, w, &size);
  assist::AssistantState idle;
  idle.allowed = true;
  // The assistant's entry is inside the menu, so the headless run has to click "mehr" before it
  // can report where the entry lies.
  auto menu = layout(size.width, size.height, idle, false, "mehr");
  ASSERT_TRUE(menu.count("mehr") && menu.count("assistant"));
  auto panel = layout(size.width, size.height, idle, true);
  ASSERT_TRUE(panel.count("ai.input"));
  // Where the field will be, the picture shows until the panel opens. A loaded machine can
  // draw the menu late and lose the second click, so try a few times.
  auto pixel = [&](app_session::Point p) {
    // Reads one pixel from the server. The mask drops whatever a 32-bit visual keeps above the
    // colour, and a failed read counts as black.
    XImage* img = XGetImage(b_, w, int(p.x), int(p.y), 1, 1, AllPlanes, ZPixmap);
    unsigned long v = img ? XGetPixel(img, 0, 0) & 0xFFFFFF : 0;
    if (img) XDestroyImage(img);
    return v;
  };
  // The panel's own colour in its right margin, level with the field, tells that it is open.
  const auto pc = main::theme_palette().panel;
  const app_session::Point margin{float(size.width - 4), panel["ai.input"].y};
  auto panel_shown = [&] {
    unsigned long v = pixel(margin);
    int d = 0;
    // Takes the largest difference over red, green and blue. A pixel 30, 34, 40 against a panel of
    // 30, 34, 50 gives 10 and still counts as the panel.
    for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(int((v >> (16 - 8 * c)) & 0xFF) - int(pc[size_t(c)])));
    return d <= 10;
  };
  // If the picture already had this colour, the loop below would report an open panel whatever the
  // clicks did.
  ASSERT_FALSE(panel_shown()) << "the panel's colour is there before the panel";
  bool opened = false;
  // Stops at the first success, so no further click falls on an open panel. Each failed attempt
  // takes about 3.6 s.
  for (int attempt = 0; attempt < 4 && !opened; ++attempt) {
    click_on_b(w, menu["mehr"]);
    std::this_thread::sleep_for(600ms);
    click_on_b(w, menu["assistant"]);
    opened = wait_for(panel_shown, 3000ms);
  }
  ASSERT_TRUE(opened) << "the Corvo entry did not open the panel";
  click_on_b(w, panel["ai.input"]);
  for (KeySym k : {XK_h, XK_a, XK_l, XK_l, XK_o}) tap_on_b(k);
  tap_on_b(XK_Return);

  std::string typed;
  auto collect = [&] {
    // XNextEvent blocks on an empty queue, so XPending is asked first. Text is added across polls,
    // and each press is counted once because reading removes it.
    while (XPending(a2)) {
      XEvent e;
      XNextEvent(a2, &e);
      if (e.type != KeyPress) continue;
      char buf[8];
      KeySym sym;
      int n = XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
      // The buffer has no terminating zero, so exactly n bytes are taken; control characters such
      // as Return are left out.
      if (n > 0 && buf[0] >= ' ') typed.append(buf, size_t(n));
    }
  };
  EXPECT_TRUE(wait_for([&] {
    collect();
    // Waits for the length and not for the word, so wrong letters show up in the comparison below
    // instead of as a timeout.
    return typed.size() >= 5;
  })) << "typed on the host: " << typed;
  EXPECT_EQ(typed, "corvo");

  // The command waits for approval: Allow is clicked where the question box puts it.
  assist::AssistantState asking = idle;
  asking.busy = true;
  asking.status = "x";
  asking.pending_approval = "shell";
  // Built from the same command as the script's step, so that the headless question box holds the
  // same text and its buttons lie where the real ones do.
  asking.pending_text = assist::approval_text("shell", json{{"shell", "cmd"}, {"command", command}}.dump());
  asking.conversation = {{"user", "hallo"}};
  auto question = layout(size.width, size.height, asking, true);
  ASSERT_TRUE(question.count("ai.allow"));
  std::this_thread::sleep_for(1500ms);  // the question is up once the typing has settled
  bool done = false;
  // A click made before the question is drawn is lost, so it is repeated until the command's file
  // shows that one was taken.
  for (int attempt = 0; attempt < 5 && !done; ++attempt) {
    click_on_b(w, question["ai.allow"]);
    done = wait_for([&] { return fs::exists(ran); }, 4000ms);
  }
  ASSERT_TRUE(done) << "the allowed command did not run on the host";
  std::ifstream in(ran);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "corvo-x11");
  std::this_thread::sleep_for(1500ms);  // the last step's answer in the log
  fs::path shot = fs::path(ONDARA_BUILD_DIR) / "Testing" / "assist_panel_x11.png";
  fs::create_directories(shot.parent_path());
  EXPECT_TRUE(save_png(w, shot)) << shot;
  XDestroyWindow(a2, target);
  XCloseDisplay(a2);
}

}  // namespace
