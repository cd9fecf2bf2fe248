// The person at the host answers a real request: od-relay, `ondara --headless` on the
// test display without VN_AUTOCONFIRM, a viewer session in this process, and the
// host's own `--consent-prompt` window clicked and typed into through XTest.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <imgui.h>

#include "app/appearance.hpp"
#include "app/host_state.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"
#include "host/consent_files.hpp"
#include "host/consent_prompt.hpp"
#include "viewer/session/viewer_session.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/headless_host.hpp"
#include "tests/support/slurp.hpp"
#include "ui/confirmui_request.hpp"
#include "ui/confirmui_prompt.hpp"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "tests/support/x11_windows.hpp"

namespace {

using namespace testing_relay;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

const std::string kPassword = "frag mich 4";
const std::string kTitle = "Brenvik Remote – Verbindungsanfrage";

template <class F>
bool wait_for(F f, std::chrono::milliseconds limit = 10000ms) {
  auto end = Steady::now() + limit;
  while (Steady::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

using testsupport::slurp;

// Whitespace-separated fields of /proc/<pid>/stat after the command name.
std::vector<std::string> stat_fields(pid_t pid) {
  std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = s.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream in(s.substr(close + 2));
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// The prompt child of the host: its pid and arguments after "--consent-prompt".
struct Prompt {
  pid_t pid = 0;
  std::vector<std::string> args;
};

std::optional<Prompt> prompt_of(pid_t host) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = pid_t(std::stol(name));
    auto f = stat_fields(pid);
    // state "Z": ended and not yet reaped by the host.
    if (f.size() < 2 || f[1] != std::to_string(host) || f[0] == "Z") continue;
    std::string cmd = slurp(e.path() / "cmdline");
    std::vector<std::string> argv;
    for (size_t at = 0; at < cmd.size();) {
      size_t nul = cmd.find('\0', at);
      if (nul == std::string::npos) nul = cmd.size();
      argv.push_back(cmd.substr(at, nul - at));
      at = nul + 1;
    }
    if (argv.size() >= 2 && argv[1] == "--consent-prompt") return Prompt{pid, {argv.begin() + 2, argv.end()}};
  }
  return std::nullopt;
}

bool alive(pid_t pid) {
  auto f = stat_fields(pid);
  return !f.empty() && f[0] != "Z";
}

// How long ago the process started.
std::chrono::milliseconds age(pid_t pid) {
  auto f = stat_fields(pid);
  std::istringstream up(slurp("/proc/uptime"));
  double now_s = 0;
  up >> now_s;
  if (f.size() < 20) return 0ms;
  double start_s = std::stod(f[19]) / double(sysconf(_SC_CLK_TCK));
  return std::chrono::milliseconds(int64_t((now_s - start_s) * 1000));
}

// A mapped top-level window of this WM_CLASS, or 0.
Window window_of_class(Display* d, const std::string& cls) {
  Window root, parent, *kids = nullptr, found = 0;
  unsigned n = 0;
  XGrabServer(d);  // the host's overlays come and go on their own connections
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n && !found; ++i) {
      XClassHint hint{};
      XWindowAttributes a{};
      if (XGetClassHint(d, kids[i], &hint)) {
        if (hint.res_class && cls == hint.res_class && XGetWindowAttributes(d, kids[i], &a) &&
            a.map_state == IsViewable)
          found = kids[i];
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
      }
    }
    if (kids) XFree(kids);
  }
  XUngrabServer(d);
  XSync(d, False);
  return found;
}

bool class_shown(Display* d, const std::string& cls) { return window_of_class(d, cls) != 0; }

// The host on the test display with its own consent.json.
class DisplayHost : public testsupport::HeadlessHost {
 public:
  DisplayHost(const std::string& relay_url, const fs::path& config, const std::string& consent,
              std::vector<std::string> extra = {})
      : testsupport::HeadlessHost(ONDARA_BUILD_DIR "/ondara", environment(relay_url, config, consent, std::move(extra))) {}

 private:
  static std::vector<std::string> environment(const std::string& relay_url, const fs::path& config,
                                              const std::string& consent, std::vector<std::string> extra) {
    fs::create_directories(testsupport::child_machine_folder(config));
    std::ofstream(testsupport::child_machine_folder(config) / "consent.json") << consent;
    const char* display = std::getenv("DISPLAY");
    std::vector<std::string> env = {"VN_RELAY=" + relay_url, "VN_ALLOW_INSECURE_RELAY=1", "VN_PASSWORD=" + kPassword,
                                    "VN_CONFIG=" + config.string(), "HOME=" + config.string(), "PATH=/usr/bin:/bin",
                                    std::string("DISPLAY=") + (display ? display : ":0")};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
};

std::string consent_json(const char* mode, bool indicator) {
  return std::string(R"({"consent":")") + mode + R"(","indicator":)" + (indicator ? "true" : "false") +
         R"(,"source":"local","set_at":0,"set_by":"test"})";
}

// One viewer session in this process, with a state of its own.
struct Viewer {
  std::shared_ptr<app_core::HostState> shared;
  std::atomic<bool> admitted{false};
  std::mutex mu;
  std::optional<viewer::SessionResult> result;
  std::jthread thread;

  Viewer(const std::string& relay_url, const std::string& id) {
    app_core::HostStateInit init;
    init.relay_url = relay_url;
    shared = std::make_shared<app_core::HostState>(init);
    viewer::ViewerContext ctx{shared, relay_url, {}};
    ctx.options.on_admitted = [this] { admitted = true; };
    thread = std::jthread([this, ctx, id](std::stop_token st) {
      auto r = viewer::run_session(id, ctx, viewer::Credential{viewer::Credential::Kind::Password, kPassword}, st);
      std::lock_guard lk(mu);
      result = r;
    });
  }
  ~Viewer() { stop(); }
  void stop() {
    if (thread.joinable()) {
      thread.request_stop();
      thread.join();
    }
  }
  std::optional<viewer::SessionResult> ended() {
    std::lock_guard lk(mu);
    return result;
  }
  bool ended_with(viewer::EndReason::Kind k) {
    auto r = ended();
    return r && !*r && r->error().kind == k;
  }
};

class ConsentSession : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = XOpenDisplay(nullptr);
    ASSERT_NE(d_, nullptr) << "no X display: DISPLAY must name the test Xvfb";
    int ev = 0, err = 0, major = 0, minor = 0;
    ASSERT_TRUE(XTestQueryExtension(d_, &ev, &err, &major, &minor)) << "the test X server has no XTest";
    // Consent mode "ask": nobody answering means no.
    host_ = std::make_unique<DisplayHost>(relay_.ws_url(), dir_, consent_json("ask", true));
    auto id = host_->id();
    ASSERT_TRUE(id) << "no ID line from the host";
    viewer_ = std::make_unique<Viewer>(relay_.ws_url(), *id);
    shared_ = viewer_->shared;
  }
  void TearDown() override {
    stop_viewer();
    // A prompt outlives a host that is killed: end it by its pid first.
    if (host_) {
      if (auto p = prompt_of(host_->pid())) prompt_ = p;
    }
    if (prompt_ && alive(prompt_->pid)) kill(prompt_->pid, SIGKILL);
    host_.reset();
    if (d_) {
      XTestFakeMotionEvent(d_, DefaultScreen(d_), 0, 0, CurrentTime);
      XCloseDisplay(d_);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void stop_viewer() {
    if (viewer_) viewer_->stop();
  }
  std::string log() { return slurp(dir_ / "capture.log"); }

  // Waits for the request file and the prompt window; checks both.
  void wait_for_prompt() {
    fs::path req = dir_ / "consent-request.json";
    ASSERT_TRUE(wait_for([&] { return fs::exists(req); }, 20000ms)) << log();
    std::string text = slurp(req);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        text, m,
        std::regex(R"re(\{"nonce":"([0-9a-f]{32})","from":"[^"\x00-\x1f]*","code":"([0-9]{1,8})","at":([0-9]+),)re"
                   R"re("skip_session":([0-9]+),"who":\{"name":"","email":"","org_name":"","org":0,"verified":false\},)re"
                   R"re("auto_allow":false,"local":true\})re")))
        << text;
    nonce_ = m[1];
    int64_t at = std::stoll(m[3]), now = int64_t(std::time(nullptr));
    EXPECT_LE(std::abs(now - at), 60);
    ASSERT_TRUE(wait_for([&] { return !shared_->compare_code.get().empty(); }));
    EXPECT_EQ(m[2].str(), shared_->compare_code.get());

    std::vector<std::string> args{nonce_, shared_->compare_code.get()};
    allow_ = allow_box(args);  // ready before the window shows, so the first click can come early
    ASSERT_TRUE(wait_for([&] { return (prompt_ = prompt_of(host_->pid())).has_value(); })) << log();
    EXPECT_EQ(prompt_->args, args);
    ASSERT_TRUE(wait_for([&] { return (window_ = window_of(prompt_->pid)) != 0; }, 20000ms))
        << "the prompt never showed its window";
    EXPECT_EQ(title(window_), kTitle);
  }

  Window window_of(pid_t pid) {
    Atom pid_atom = XInternAtom(d_, "_NET_WM_PID", False);
    Window root, parent, *kids = nullptr, found = 0;
    unsigned n = 0;
    XGrabServer(d_);
    if (XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &kids, &n)) {
      for (unsigned i = 0; i < n && !found; ++i) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d_, kids[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                               &data) == Success && data) {
          XWindowAttributes a{};
          if (count == 1 && *reinterpret_cast<unsigned long*>(data) == unsigned(pid) &&
              XGetWindowAttributes(d_, kids[i], &a) && a.map_state == IsViewable)
            found = kids[i];
          XFree(data);
        }
      }
      if (kids) XFree(kids);
    }
    XUngrabServer(d_);
    XSync(d_, False);
    return found;
  }
  std::string title(Window w) {
    Atom name = XInternAtom(d_, "_NET_WM_NAME", False), utf8 = XInternAtom(d_, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d_, w, name, 0, 256, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data) {
      out.assign(reinterpret_cast<char*>(data), count);
      XFree(data);
    }
    return out;
  }
  // The Allow button in the window, from a headless layout of the same panel.
  confirmui::Box allow_box(const std::vector<std::string>& args) {
    auto request = confirmsite::read_request_at(dir_);
    auto setup = confirmsite::prompt_setup(args, request, int64_t(std::time(nullptr)));
    ImGuiContext* ctx = ImGui::CreateContext();
    ImGui::SetCurrentContext(ctx);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(420, 360);
    io.DeltaTime = 1.0f / 60;
    confirmui::load_prompt_fonts(ctx);
    main::apply_appearance(ctx, main::load_appearance());
    io.FontGlobalScale = 1.0f;
    unsigned char* px = nullptr;
    int tw = 0, th = 0;
    io.Fonts->GetTexDataAsRGBA32(&px, &tw, &th);
    auto clock = std::make_shared<base::ManualClock>();
    confirmsite::PromptValues v;
    v.view = setup.view;
    v.clock = clock;
    v.start = clock->now();
    v.deadline = v.start + std::chrono::seconds(setup.seconds);
    v.cancel_check = [] { return false; };
    {
      confirmui::PromptApp app(ctx, v);
      clock->advance(900ms);
      for (int i = 0; i < 3; ++i) {
        ImGui::NewFrame();
        app.update(ctx);
        ImGui::Render();
      }
    }
    auto b = confirmui::last_layout().allow;
    ImGui::DestroyContext(ctx);
    return b;
  }
  // Its centre on the screen.
  std::pair<int, int> allow_point() {
    const confirmui::Box& b = allow_;
    Window child;
    int wx = 0, wy = 0;
    XTranslateCoordinates(d_, window_, DefaultRootWindow(d_), 0, 0, &wx, &wy, &child);
    return {wx + int((b.x0 + b.x1) / 2), wy + int((b.y0 + b.y1) / 2)};
  }
  void pointer_to(int x, int y) {
    XTestFakeMotionEvent(d_, DefaultScreen(d_), x, y, CurrentTime);
    XFlush(d_);
    std::this_thread::sleep_for(100ms);  // the window draws a frame with the pointer over the button
  }
  void click() {
    XTestFakeButtonEvent(d_, 1, True, CurrentTime);
    XFlush(d_);
    std::this_thread::sleep_for(100ms);
    XTestFakeButtonEvent(d_, 1, False, CurrentTime);
    XFlush(d_);
  }
  void key(KeySym sym) {
    KeyCode k = XKeysymToKeycode(d_, sym);
    XTestFakeKeyEvent(d_, k, True, CurrentTime);
    XFlush(d_);
    std::this_thread::sleep_for(100ms);
    XTestFakeKeyEvent(d_, k, False, CurrentTime);
    XFlush(d_);
  }
  bool ended_with(viewer::EndReason::Kind k) { return viewer_->ended_with(k); }
  bool admitted() { return viewer_->admitted.load(); }
  // The host's session status (the last field of its ID lines) shows `text` and still
  // does two lines later, after the request's tunnel has ended.
  void expect_session_status_stays(const std::string& text) {
    const std::regex line(R"(ID \d+ \| (.*) \| (.*))");
    size_t at = 0;
    auto first = host_->wait_line(std::regex(R"(ID \d+ \| .* \| )" + text), 0, &at, std::chrono::seconds(20));
    ASSERT_TRUE(first) << "the host never showed: " << text;
    auto later = host_->wait_line(line, at + 2, nullptr, std::chrono::seconds(20));
    ASSERT_TRUE(later);
    EXPECT_EQ((*later)[2], text);
    // The request that ended no longer stands on the host's status line.
    EXPECT_EQ((*later)[1].find("Verbindungsanfrage"), std::string::npos) << (*later)[0];
  }

  ScopedEnv insecure_{"VN_ALLOW_INSECURE_RELAY", "1"};
  fs::path dir_ = make_temp_dir("consent-host");
  ScopedEnv config_{"VN_CONFIG", dir_.c_str()};  // the headless layout reads the prompt's appearance
  RelayProcess relay_{{"--insecure"}};
  Display* d_ = nullptr;
  std::unique_ptr<DisplayHost> host_;
  std::unique_ptr<Viewer> viewer_;
  std::shared_ptr<app_core::HostState> shared_;
  std::optional<Prompt> prompt_;
  Window window_ = 0;
  confirmui::Box allow_;
  std::string nonce_;
};

TEST_F(ConsentSession, AllowIsTakenOnlyAfter800Milliseconds) {
  ASSERT_NO_FATAL_FAILURE(wait_for_prompt());
  auto [x, y] = allow_point();
  pointer_to(x, y);
  // The prompt counts its 800 ms from a moment after its process started. A loaded machine may
  // hand it this click late, when it counts; but an answer seen before 800 ms of the process's
  // age is a click taken too early (/proc's times come in 10 ms steps).
  const auto early = age(prompt_->pid);
  const auto armed = Steady::now() - early + 800ms - 30ms;
  click();
  if (Steady::now() < armed) {
    for (;;) {
      bool taken = !alive(prompt_->pid) || admitted();
      auto seen = Steady::now();
      if (seen >= armed) break;
      ASSERT_FALSE(taken) << "a click at " << early.count() << " ms was taken before the prompt's 800 ms";
      std::this_thread::sleep_for(5ms);
    }
  } else {
    std::cout << "first click only " << early.count() << " ms after the prompt started: early case not checked\n";
  }
  ASSERT_TRUE(wait_for([&] { return age(prompt_->pid) > 1000ms; }));
  // The prompt's 800 ms begin once it has started up, which a loaded machine makes later than
  // its process start: a click it still refuses is given again.
  auto end = Steady::now() + 15s;
  while (!admitted() && alive(prompt_->pid) && Steady::now() < end) {
    pointer_to(x, y);
    click();
    wait_for([&] { return admitted() || !alive(prompt_->pid); }, 1500ms);
  }
  ASSERT_TRUE(wait_for([&] { return admitted(); }, 15000ms)) << log();
  EXPECT_TRUE(wait_for([&] { return !alive(prompt_->pid); }));
  EXPECT_NE(log().find("auth: confirmed at the PC\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "consent-request.json"));
}

TEST_F(ConsentSession, EscapeDeclines) {
  ASSERT_NO_FATAL_FAILURE(wait_for_prompt());
  auto [x, y] = allow_point();
  pointer_to(x, y - 60);  // over the window, off the buttons: the keys go where the pointer is
  ASSERT_TRUE(wait_for([&] { return age(prompt_->pid) > 1000ms; }));
  key(XK_Escape);
  ASSERT_TRUE(wait_for([&] { return ended_with(viewer::EndReason::Kind::Declined); }, 15000ms)) << log();
  EXPECT_FALSE(admitted());
  EXPECT_TRUE(wait_for([&] { return !alive(prompt_->pid); }));
  EXPECT_NE(log().find("auth: declined at the PC\n"), std::string::npos);
  expect_session_status_stays("Sitzung beendet: Anfrage abgelehnt");
}

TEST_F(ConsentSession, NobodyAnsweringEndsAfterThirtySeconds) {
  ASSERT_NO_FATAL_FAILURE(wait_for_prompt());
  auto asked = Steady::now();
  ASSERT_TRUE(wait_for([&] { return ended_with(viewer::EndReason::Kind::NoAnswer); }, 60000ms)) << log();
  // The request is a little older than our first sight of it.
  EXPECT_GE(Steady::now() - asked, 25s);
  // The host ends the still open prompt with its request.
  EXPECT_TRUE(wait_for([&] { return !alive(prompt_->pid); }));
  EXPECT_NE(log().find("auth: confirmation not answered (30 s)\n"), std::string::npos);
  expect_session_status_stays("Sitzung beendet: Anfrage wurde nicht beantwortet");
}

TEST_F(ConsentSession, AViewerLeavingCancelsThePrompt) {
  ASSERT_NO_FATAL_FAILURE(wait_for_prompt());
  stop_viewer();
  auto gone = Steady::now();
  fs::path cancel = dir_ / "consent-cancel.json";
  ASSERT_TRUE(wait_for([&] { return fs::exists(cancel); })) << log();
  EXPECT_EQ(slurp(cancel), R"({"nonce":")" + nonce_ + R"("})");
  // The window shows the cancelled screen for four seconds, then ends with 8.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(alive(prompt_->pid) && window_of(prompt_->pid) != 0) << "the cancelled screen closed at once";
  ASSERT_TRUE(wait_for([&] { return !alive(prompt_->pid); }, 15000ms));
  auto took = Steady::now() - gone;
  EXPECT_TRUE(wait_for([&] { return log().find("auth: withdrawn confirmation dialog ended (Some(8))\n") != std::string::npos; }))
      << log();
  // About 4.5 s: the cancel check's quarter second and the four seconds of the screen.
  EXPECT_GE(took, 3500ms);
  EXPECT_NE(log().find("auth: request withdrawn by the viewer"), std::string::npos);
}

TEST_F(ConsentSession, APromptEndingWithoutAnswerHandsOverToTheMainWindow) {
  ASSERT_NO_FATAL_FAILURE(wait_for_prompt());
  ASSERT_EQ(kill(prompt_->pid, SIGKILL), 0);
  EXPECT_TRUE(wait_for([&] {
    return log().find("auth: confirmation dialog ended without answer (None) - asking in the main window\n") !=
           std::string::npos;
  })) << log();
  // The request still waits: the main window (or the 30 s rule) decides.
  std::this_thread::sleep_for(1000ms);
  EXPECT_FALSE(viewer_->ended());
  EXPECT_FALSE(admitted());
}

// A host that admits at once, its display and its capture.log.
class ConfirmedHost : public ::testing::Test {
 protected:
  void SetUp() override {
    d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr) << "no X display: DISPLAY must name the test Xvfb";
    host_ = std::make_unique<DisplayHost>(relay.ws_url(), dir, consent_json("unattended", true),
                                          std::vector<std::string>{"VN_AUTOCONFIRM=1"});
    auto got = host_->id();
    ASSERT_TRUE(got) << "no ID line from the host";
    id = *got;
  }
  void TearDown() override {
    host_.reset();
    if (d) {
      XTestFakeMotionEvent(d, DefaultScreen(d), 0, 0, CurrentTime);
      XCloseDisplay(d);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string log() { return slurp(dir / "capture.log"); }

  ScopedEnv insecure_{"VN_ALLOW_INSECURE_RELAY", "1"};
  RelayProcess relay{{"--insecure"}};
  fs::path dir = make_temp_dir("live-host");
  Display* d = nullptr;
  std::unique_ptr<DisplayHost> host_;
  std::string id;
};

// The viewer is told whether the person at the host sees the session: on while a
// session with the bar is live, off once the last such session has gone, even
// though a session without the bar (indicator switched off meanwhile) goes on.
TEST_F(ConfirmedHost, TheIndicatorGoesOffAfterTheLastSessionWithTheBar) {
  auto a = std::make_unique<Viewer>(relay.ws_url(), id);
  ASSERT_TRUE(wait_for([&] { return a->admitted.load(); }, 20000ms)) << log();
  EXPECT_TRUE(wait_for([&] { return a->shared->indicator.load() == 1; }));
  EXPECT_TRUE(wait_for([&] { return class_shown(d, "BrenvikRemoteHostBar") && class_shown(d, "VantoraTeilrahmen"); }));

  // The indicator is switched off on the host: the next session comes without bar.
  std::ofstream(testsupport::child_machine_folder(dir) / "consent.json") << consent_json("unattended", false);
  Viewer b(relay.ws_url(), id);
  ASSERT_TRUE(wait_for([&] { return b.admitted.load(); }, 20000ms)) << log();
  EXPECT_TRUE(wait_for([&] { return b.shared->indicator.load() == 1; })) << "the bar of the first session is shown";
  EXPECT_TRUE(wait_for([&] { return log().find("(indicator off: no bar, no frame)") != std::string::npos; }));

  a.reset();
  EXPECT_TRUE(wait_for([&] { return b.shared->indicator.load() == 0; })) << log();
  EXPECT_FALSE(b.ended()) << "the second session goes on";
  EXPECT_TRUE(wait_for([&] { return !class_shown(d, "BrenvikRemoteHostBar") && !class_shown(d, "VantoraTeilrahmen"); }));
  EXPECT_TRUE(wait_for([&] { return log().find("viewer told: red frame off\n") != std::string::npos; })) << log();
  b.stop();

  // Switched on again: a new session gets a new bar and the indicator.
  std::ofstream(testsupport::child_machine_folder(dir) / "consent.json") << consent_json("unattended", true);
  Viewer c(relay.ws_url(), id);
  ASSERT_TRUE(wait_for([&] { return c.admitted.load(); }, 20000ms)) << log();
  EXPECT_TRUE(wait_for([&] { return c.shared->indicator.load() == 1; }));
  EXPECT_TRUE(wait_for([&] { return class_shown(d, "BrenvikRemoteHostBar"); }));
}

// The viewer never sees the host's bar or red frame: at the bar's place its picture
// shows the window that lies beneath the bar on the host's screen.
TEST_F(ConfirmedHost, TheViewersPictureShowsWhatLiesBeneathTheBar) {
  const uint32_t below = 0xE0C020;
  testsupport::PlainWindow under(d, 0, 0, 1920, 300, below);
  Viewer v(relay.ws_url(), id);
  ASSERT_TRUE(wait_for([&] { return v.admitted.load(); }, 20000ms)) << log();
  Window bar = 0;
  ASSERT_TRUE(wait_for([&] { return (bar = window_of_class(d, "BrenvikRemoteHostBar")) != 0; }));
  XWindowAttributes a{};
  XGetWindowAttributes(d, bar, &a);
  const int cx = a.x + a.width / 2, cy = a.y + a.height / 2;
  auto on_screen = [&](int x, int y) {
    uint32_t p = 0;
    if (XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap)) {
      p = uint32_t(XGetPixel(img, 0, 0)) & 0xFFFFFF;
      XDestroyImage(img);
    }
    return p;
  };
  auto near = [](uint32_t p, uint32_t q) {
    for (int sh : {16, 8, 0})
      if (std::abs(int((p >> sh) & 0xFF) - int((q >> sh) & 0xFF)) > 24) return false;
    return true;
  };
  ASSERT_TRUE(wait_for([&] { return !near(on_screen(cx, cy), below); })) << "the bar is not on the host's screen";
  // The viewer's newest picture at a point of the host's screen (scaled as it was sent).
  auto seen = [&](int x, int y) -> std::optional<uint32_t> {
    std::shared_ptr<const app_core::Picture> pic = v.shared->video_picture.get().picture;
    if (auto still = v.shared->picture.get(); still && still->width) pic = std::make_shared<app_core::Picture>(*still);
    if (!pic || !pic->width || !pic->height) return std::nullopt;
    auto [sw, sh] = v.shared->remote_screen.get();
    size_t px = size_t(x) * pic->width / std::max<uint32_t>(sw, 1), py = size_t(y) * pic->height / std::max<uint32_t>(sh, 1);
    if (px >= pic->width || py >= pic->height) return std::nullopt;
    const uint8_t* q = pic->rgba.data() + (py * pic->width + px) * 4;
    return uint32_t(q[0]) << 16 | uint32_t(q[1]) << 8 | q[2];
  };
  std::optional<uint32_t> last;
  EXPECT_TRUE(wait_for([&] {
    last = seen(cx, cy);
    auto button = seen(a.x + a.width - a.height, cy);
    return last && near(*last, below) && button && near(*button, below);
  }, 20000ms)) << "the viewer sees " << std::hex << last.value_or(0) << " at the bar's place";
  EXPECT_NE(log().find("host bar: shown, excluded from capture\n"), std::string::npos) << log();
}

// The host bar of a real session, clicked as the person at the host would (XSendEvent:
// not injected input): pause holds the viewer's pointer back, release lets it go on,
// the end button ends the session.
TEST_F(ConfirmedHost, TheBarsPauseHoldsTheViewersPointerAndItsEndButtonEndsTheSession) {
  Viewer v(relay.ws_url(), id);
  ASSERT_TRUE(wait_for([&] { return v.admitted.load(); }, 20000ms)) << log();
  Window bar = 0;
  ASSERT_TRUE(wait_for([&] { return (bar = window_of_class(d, "BrenvikRemoteHostBar")) != 0; }));
  XWindowAttributes a{};
  // Its colours along the middle row tell where the two buttons are.
  auto row = [&] {
    XGetWindowAttributes(d, bar, &a);
    std::vector<uint32_t> px;
    if (XImage* img = XGetImage(d, DefaultRootWindow(d), a.x, a.y + a.height / 2, unsigned(a.width), 1, AllPlanes, ZPixmap)) {
      for (int x = 0; x < a.width; ++x) px.push_back(uint32_t(XGetPixel(img, x, 0)) & 0xFFFFFF);
      XDestroyImage(img);
    }
    return px;
  };
  // Right of the status dot, whose live green is the paused button's green.
  auto first = [&](uint32_t colour) {
    auto px = row();
    for (size_t x = size_t(a.height * 30 / 40); x < px.size(); ++x)
      if (px[x] == colour) return int(x);
    return -1;
  };
  const uint32_t pause_btn = 0x4B5563, paused_btn = 0x22C55E, end_btn = 0xC0392B;
  int pause_x = -1, end_x = -1;
  ASSERT_TRUE(wait_for([&] { return (pause_x = first(pause_btn)) >= 0 && (end_x = first(end_btn)) > pause_x; }));
  auto click = [&](int x) {
    XGetWindowAttributes(d, bar, &a);
    for (int type : {ButtonPress, ButtonRelease}) {
      XEvent e{};
      e.xbutton.type = type;
      e.xbutton.window = bar;
      e.xbutton.x = x + 4, e.xbutton.y = a.height / 2;
      e.xbutton.x_root = a.x + x + 4, e.xbutton.y_root = a.y + a.height / 2;
      e.xbutton.button = Button1;
      e.xbutton.same_screen = True;
      XSendEvent(d, bar, True, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &e);
    }
    XFlush(d);
  };
  Screen* scr = DefaultScreenOfDisplay(d);
  int sw = WidthOfScreen(scr), sh = HeightOfScreen(scr);
  auto pointer = [&] {
    Window r, c;
    int rx = -1, ry = -1, wx, wy;
    unsigned mask;
    XQueryPointer(d, DefaultRootWindow(d), &r, &c, &rx, &ry, &wx, &wy, &mask);
    return std::pair{rx, ry};
  };
  auto pointer_near = [&](int nx, int ny) {
    auto [x, y] = pointer();
    return std::abs(x - nx * sw / 10000) <= 3 && std::abs(y - ny * sh / 10000) <= 3;
  };
  // Sent again until it arrives: the session may still be starting its input side.
  ASSERT_TRUE(wait_for([&] {
    v.shared->send_msg(proto::MouseMove{2500, 6000});
    return wait_for([&] { return pointer_near(2500, 6000); }, 500ms);
  }, 15000ms)) << "the viewer's pointer never arrived";

  click(pause_x);
  EXPECT_TRUE(wait_for([&] { return first(paused_btn) >= 0; })) << "the pause button did not change";
  EXPECT_TRUE(wait_for([&] { return log().find("host bar: control paused by the local user\n") != std::string::npos; }));
  v.shared->send_msg(proto::MouseMove{7000, 7000});
  std::this_thread::sleep_for(1000ms);
  EXPECT_TRUE(pointer_near(2500, 6000)) << "the pointer moved while paused";

  int release_x = first(paused_btn);
  click(release_x);
  EXPECT_TRUE(wait_for([&] { return first(pause_btn) >= 0 && first(paused_btn) < 0; }));
  EXPECT_TRUE(wait_for([&] { return log().find("host bar: control released again by the local user\n") != std::string::npos; }));
  v.shared->send_msg(proto::MouseMove{7000, 7000});
  EXPECT_TRUE(wait_for([&] { return pointer_near(7000, 7000); })) << "the pointer stayed after the release";

  ASSERT_TRUE(wait_for([&] { return (end_x = first(end_btn)) >= 0; }));
  click(end_x);
  EXPECT_TRUE(wait_for([&] { return v.ended().has_value(); }, 15000ms)) << log();
  EXPECT_NE(log().find("session ended by the person at this PC (host bar)\n"), std::string::npos);
  EXPECT_TRUE(wait_for([&] { return !class_shown(d, "BrenvikRemoteHostBar"); }));
}

}  // namespace
