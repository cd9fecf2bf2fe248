// A real screen session end to end: od-relay, `ondara --headless` on the Xvfb
// display, and a viewer session in this process whose host state we inspect.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/host_state.hpp"
#include "base/files.hpp"
#include "app/xfer.hpp"
#include "viewer/session/viewer_session.hpp"
#include "tests/media_capture/x11_fixture.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/headless_host.hpp"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace {

using namespace testing_relay;
using namespace std::chrono_literals;

// Host and viewers must agree on this password: it reaches the host through VN_PASSWORD, the
// viewer threads through their credential and the console viewers as a program argument. It
// contains a space, so it has to stay one argument.
const std::string kPassword = "bildschirm 7";

// The headless host on the test display, confirmed at once.
class HeadlessHost : public testsupport::HeadlessHost {
 public:
  HeadlessHost(const std::string& relay_url, const fs::path& config, std::vector<std::string> extra)
      : testsupport::HeadlessHost(ONDARA_BUILD_DIR "/ondara", environment(relay_url, config, std::move(extra))) {}

 private:
  // Static because it runs to build the base class argument, before there is an object to call it
  // on.
  static std::vector<std::string> environment(const std::string& relay_url, const fs::path& config,
                                              std::vector<std::string> extra) {
    // The list below is built by hand, so the display has to be copied over from this process. An
    // unset variable gives a null pointer, which must not reach std::string, hence the fallback.
    const char* display = std::getenv("DISPLAY");
    std::vector<std::string> env = {"VN_RELAY=" + relay_url, "VN_ALLOW_INSECURE_RELAY=1", "VN_PASSWORD=" + kPassword,
                                    "VN_AUTOCONFIRM=1", "VN_CONFIG=" + config.string(), "HOME=" + config.string(),
                                    "PATH=/usr/bin:/bin", std::string("DISPLAY=") + (display ? display : ":0")};
    // Entries of a single test, such as VN_NOH264=1, go behind the common ones; a name that occurs
    // twice is not merged here.
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
};

// The predicate runs again and again until it holds or the limit passes, so it must bear
// repetition. Some callers use that to send input or answer clipboard requests on each round.
template <class F>
bool wait_for(F f, std::chrono::milliseconds limit = 20000ms) {  // generous: the machine may be loaded
  return testsupport::eventually(f, limit, 20ms);
}

// Packs one pixel as 0xRRGGBB and drops the fourth byte. Rows follow each other without padding:
// at width 100 the pixel (3, 2) starts at byte (2 * 100 + 3) * 4 = 812. The caller keeps x and y
// inside the picture.
uint32_t rgba_at(const app_core::Picture& p, uint32_t x, uint32_t y) {
  size_t i = (size_t(y) * p.width + x) * 4;
  return uint32_t(p.rgba[i]) << 16 | uint32_t(p.rgba[i + 1]) << 8 | p.rgba[i + 2];
}

// Compares channel by channel, as lossy pictures do not return the exact colour. 0xD03018 passes
// for 0xE02020 (off by 16, 16 and 8), while the background 0x202020 does not: its red is off by
// 192.
bool near(uint32_t a, uint32_t b, int tol = 40) {
  for (int s : {16, 8, 0}) {
    if (std::abs(int((a >> s) & 0xFF) - int((b >> s) & 0xFF)) > tol) return false;
  }
  return true;
}

// Runs the relay and the host as processes and the viewer as a thread of the test. Tests draw on
// the X display, the host captures it, and run_session fills shared_, where the assertions look.
// start() brings up host and viewer; the console viewer tests create only the host and run the
// viewer as a process of their own.
class ScreenSession : public capture::testing::X11Test {
 protected:
  void SetUp() override {
    // A fatal assertion in the base method would only return from that method, so the next line
    // has to ask for it before dpy() is used.
    X11Test::SetUp();
    if (HasFatalFailure()) return;  // no display: the reason is reported, nothing else starts
    Screen* scr = DefaultScreenOfDisplay(dpy());
    sw_ = uint32_t(WidthOfScreen(scr));
    sh_ = uint32_t(HeightOfScreen(scr));
    // Begins each test on a plain dark screen, so that a square left by an earlier test is not
    // taken for a new one.
    fill(0, 0, int(sw_), int(sh_), 0x202020);
  }
  // Also runs when SetUp or start() gave up early, hence the check for a joinable thread. The
  // viewer ends before the host it talks to, and the host before its folder is removed, since it
  // keeps its logs and received files there.
  void TearDown() override {
    if (viewer_.joinable()) {
      viewer_.request_stop();
      viewer_.join();
    }
    host_.reset();
    std::error_code ec;
    fs::remove_all(host_dir_, ec);
    X11Test::TearDown();
  }
  // Returns once the viewer is admitted. The order is fixed: the viewer needs the ID the host
  // reports, and the state must exist before the thread that fills it. `host_env` is added to the
  // host's environment only; the viewer runs in this process and sees this process's variables.
  void start(std::vector<std::string> host_env = {}) {
    host_ = std::make_unique<HeadlessHost>(relay_.ws_url(), host_dir_, std::move(host_env));
    auto id = host_->id();
    ASSERT_TRUE(id) << "no ID line from the host";
    app_core::HostStateInit init;
    init.relay_url = relay_.ws_url();
    shared_ = std::make_shared<app_core::HostState>(init);
    viewer::ViewerContext ctx{shared_, relay_.ws_url(), {}};
    // The callback holds `this`, so the viewer thread has to be joined while the fixture still
    // exists; TearDown does that.
    ctx.options.on_admitted = [this] { admitted_ = true; };
    // The thread keeps its own copies of the context and the ID, as the locals of start() are gone
    // while it still runs. The jthread supplies the stop token, through which request_stop() in
    // TearDown reaches run_session.
    viewer_ = std::jthread([ctx, id = *id](std::stop_token st) {
      (void)viewer::run_session(id, ctx, viewer::Credential{viewer::Credential::Kind::Password, kPassword}, st);
    });
    ASSERT_TRUE(wait_for([&] { return admitted_.load(); })) << shared_->viewer_status.get();
  }
  // The screen colour at (x, y) as the viewer's picture shows it.
  std::optional<uint32_t> shown(int x, int y, bool video) {
    // Video pictures and JPEG pictures are kept in separate places. Only the one asked for is
    // looked at, so a test that expects video cannot pass on a JPEG picture.
    std::shared_ptr<const app_core::Picture> p;
    if (video) {
      p = shared_->video_picture.get().picture;
    } else if (auto pic = shared_->picture.get()) {
      p = std::make_shared<app_core::Picture>(std::move(*pic));
    }
    // No picture yet counts as "no colour", which the polling callers take as a reason to go on
    // waiting.
    if (!p || p->width == 0 || p->height == 0) return std::nullopt;
    // The picture may have another size than the screen, so the point is scaled: x = 200 on a
    // screen 1280 wide is column 100 of a picture 640 wide.
    return rgba_at(*p, uint32_t(x) * p->width / sw_, uint32_t(y) * p->height / sh_);
  }
  // Text for failure messages: the sampled colour, the video counters and the contents of the .log
  // files below the host's folder. A missing picture is printed as colour 0, the same as black.
  std::string diag(bool video) {
    std::ostringstream o;
    auto c = shown(200, 180, video);
    o << " shown=" << std::hex << (c ? *c : 0) << std::dec;
    auto& f = shared_->video;
    o << " recv=" << f.received << " dropped=" << f.dropped << " kfreq=" << f.keyframe_requests
      << " todec=" << f.to_decoder << " decoded=" << f.decoded << " skipped=" << f.skipped << " shown=" << f.shown
      << " seq=" << shared_->video_picture.get().seq << "\n";
    for (auto& e : fs::recursive_directory_iterator(host_dir_)) {
      if (!e.is_regular_file() || e.path().extension() != ".log") continue;
      std::ifstream in(e.path());
      o << "== " << e.path() << "\n" << in.rdbuf() << "\n";
    }
    return o.str();
  }
  // Draws two colours in turn: red shows that the screen arrives, green that later changes do too
  // and not just a first picture. The sample point (200, 180) is the middle of the square, 100 +
  // 200 / 2 and 100 + 160 / 2, away from edges that compression blurs.
  void expect_drawn_square_arrives(bool video) {
    fill(100, 100, 200, 160, 0xE02020);
    EXPECT_TRUE(wait_for([&] {
      auto c = shown(200, 180, video);
      return c && near(*c, 0xE02020);
    })) << "the red square never showed";
    fill(100, 100, 200, 160, 0x20C020);
    EXPECT_TRUE(wait_for([&] {
      auto c = shown(200, 180, video);
      return c && near(*c, 0x20C020);
    })) << "the change to green never showed" << diag(video);
  }

  // Members are built from top to bottom, so the variable is already set when the relay starts,
  // and it is restored only after the relay is gone.
  ScopedEnv insecure_{"VN_ALLOW_INSECURE_RELAY", "1"};
  RelayProcess relay_{{"--insecure"}};
  // Serves the host as both VN_CONFIG and HOME, so its logs and its Downloads folder end up here.
  fs::path host_dir_ = make_temp_dir("screen-host");
  std::unique_ptr<HeadlessHost> host_;
  std::shared_ptr<app_core::HostState> shared_;
  // Set by the admission callback and polled by the test thread, hence atomic.
  std::atomic<bool> admitted_{false};
  // Declared after the state, the host and the relay so that it is destroyed before them: the
  // destructor of a jthread requests the stop and joins.
  std::jthread viewer_;
  uint32_t sw_ = 0, sh_ = 0;
};

TEST_F(ScreenSession, WithoutH264TheScreenArrivesAsJpegPictures) {
  // Sets the variable for the viewer in this process. The host gets its own list of variables and
  // needs the entry again in start().
  ScopedEnv noh264("VN_NOH264", "1");
  start({"VN_NOH264=1"});
  expect_drawn_square_arrives(false);
  // Still zero after pictures have arrived: none of them came by way of video.
  EXPECT_EQ(shared_->video_picture.get().seq, 0u);
}

TEST_F(ScreenSession, WithH264TheScreenArrivesAsVideo) {
  start();
  expect_drawn_square_arrives(true);
}

TEST_F(ScreenSession, AHostWithoutH264FallsBackToJpeg) {
  // Here only the host is told to do without H.264; the viewer is left as it is and has to cope
  // with JPEG.
  start({"VN_NOH264=1"});
  expect_drawn_square_arrives(false);
  EXPECT_EQ(shared_->video_picture.get().seq, 0u);
}

TEST_F(ScreenSession, TheViewersPointerMovesTheHostPointer) {
  ScopedEnv noh264("VN_NOH264", "1");
  start({"VN_NOH264=1"});
  ASSERT_TRUE(wait_for([&] { return shown(10, 10, false).has_value(); }));
  // Asks the X server for the real pointer position on the root window instead of relying on what
  // was sent.
  auto pointer = [&] {
    Window r, c;
    int rx = -1, ry = -1, wx, wy;
    unsigned mask;
    XQueryPointer(dpy(), DefaultRootWindow(dpy()), &r, &c, &rx, &ry, &wx, &wy, &mask);
    return std::pair{rx, ry};
  };
  // Positions travel in ten-thousandths of the screen: 2500 on a width of 1280 is pixel 320. Two
  // different targets make sure that a pointer resting at one of them by chance does not pass, and
  // 3 pixels of slack allow for rounding.
  for (auto [nx, ny] : {std::pair{2500, 2500}, std::pair{7500, 5000}}) {
    shared_->send_msg(proto::MouseMove{nx, ny});
    int want_x = int(int64_t(nx) * sw_ / 10000), want_y = int(int64_t(ny) * sh_ / 10000);
    EXPECT_TRUE(wait_for([&] {
      auto [x, y] = pointer();
      return std::abs(x - want_x) <= 3 && std::abs(y - want_y) <= 3;
    })) << "pointer at " << pointer().first << "," << pointer().second << " want " << want_x << "," << want_y;
  }
}

TEST_F(ScreenSession, KeysTypeIntoAWindowOfTheHostScreen) {
  ScopedEnv noh264("VN_NOH264", "1");
  start({"VN_NOH264=1"});
  auto w = Window(make_window(50, 50, 200, 100, 0x4040A0, "typing target"));
  XSelectInput(dpy(), w, KeyPressMask);
  // Key events go to the window with the focus, so without this the typing target might see none.
  XSetInputFocus(dpy(), w, RevertToParent, CurrentTime);
  // Waits until the server has handled the requests above. The keys come in over another
  // connection and could otherwise overtake them.
  XSync(dpy(), False);
  // Takes KeyPress events off the queue until the wanted one turns up; others are dropped. Index 0
  // asks for the unshifted symbol, so the A key compares as XK_a.
  auto key_seen = [&](KeySym want) {
    return wait_for([&] {
      XEvent ev;
      while (XCheckWindowEvent(dpy(), w, KeyPressMask, &ev)) {
        if (XLookupKeysym(&ev.xkey, 0) == want) return true;
      }
      return false;
    });
  };
  // The first pair names the key by its code, the second by its character, which covers both kinds
  // of key message. Each pair differs only in its last flag.
  shared_->send_msg(proto::KeyVk{0x41, false, true});
  shared_->send_msg(proto::KeyVk{0x41, false, false});
  EXPECT_TRUE(key_seen(XK_a)) << "no KeyPress for the virtual key";
  shared_->send_msg(proto::Key{'z', false, true});
  shared_->send_msg(proto::Key{'z', false, false});
  EXPECT_TRUE(key_seen(XK_z)) << "no KeyPress for the typed character";
}

// The host's CLIPBOARD text as another X client reads it; none when nobody owns it.
std::optional<std::string> read_clipboard(Display* d, Window w) {
  Atom clip = XInternAtom(d, "CLIPBOARD", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom prop = XInternAtom(d, "OD_TEST_CLIP", False);
  // The owner of the clipboard writes the text into `prop` on our window and then reports with
  // SelectionNotify. The one second below limits a single attempt; the caller polls and asks
  // again.
  XConvertSelection(d, clip, utf8, prop, w, CurrentTime);
  XFlush(d);
  auto end = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < end) {
    XEvent ev;
    if (!XCheckTypedWindowEvent(d, w, SelectionNotify, &ev)) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    // Property 0 (None) means that the selection has no owner or that the owner refused the
    // conversion.
    if (ev.xselection.property == 0) return std::nullopt;
    Atom type;
    int format;
    unsigned long n, rest;
    unsigned char* data = nullptr;
    // The length counts units of four bytes, so up to 256 KiB are read. True deletes the property
    // once it has been read completely, which leaves nothing behind for the next attempt.
    XGetWindowProperty(d, w, prop, 0, 1 << 16, True, AnyPropertyType, &type, &format, &n, &rest, &data);
    std::string text(reinterpret_cast<char*>(data), n);
    if (data) XFree(data);
    return text;
  }
  return std::nullopt;
}

// Answers one pending request for our CLIPBOARD text.
void serve_clipboard(Display* d, const std::string& text) {
  XEvent ev;
  // Handles the requests queued so far and returns at once when there are none, so it can be
  // called from a polling loop.
  while (XCheckTypedEvent(d, SelectionRequest, &ev)) {
    auto& rq = ev.xselectionrequest;
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False), targets = XInternAtom(d, "TARGETS", False);
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = rq.requestor;
    reply.selection = rq.selection;
    reply.target = rq.target;
    reply.time = rq.time;
    // Old clients may leave the property empty; by convention the target's name is then used as
    // the property.
    reply.property = rq.property ? rq.property : rq.target;
    // A client may first ask which formats are on offer. Format 32 means an array of C longs to
    // Xlib, which is what Atom is, so the list can be passed as it stands.
    if (rq.target == targets) {
      Atom list[] = {targets, utf8, XA_STRING};
      XChangeProperty(d, rq.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list), 3);
    } else if (rq.target == utf8 || rq.target == XA_STRING) {
      XChangeProperty(d, rq.requestor, reply.property, rq.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    } else {
      // An empty property tells the requestor that this format is refused; it still gets its reply
      // and need not wait.
      reply.property = 0;
    }
    XSendEvent(d, rq.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
  }
  XFlush(d);
}

TEST_F(ScreenSession, ClipboardTextGoesBothWays) {
  ScopedEnv noh264("VN_NOH264", "1");
  start({"VN_NOH264=1"});
  auto w = Window(make_window(400, 50, 50, 50, 0x808080, "clipboard client"));

  // The characters outside ASCII show that the text survives as UTF-8.
  const std::string to_host = "vom Betrachter: grüße";
  shared_->send_msg(proto::Clipboard{to_host});
  std::optional<std::string> got;
  EXPECT_TRUE(wait_for([&] { return (got = read_clipboard(dpy(), w)) && *got == to_host; }))
      << "host clipboard: " << got.value_or("(none)");

  const std::string to_viewer = "vom Host kopiert";
  // From here on the test's window owns the clipboard, and whoever wants the text has to ask this
  // connection. Nothing else answers, so the loop below serves requests on each round.
  XSetSelectionOwner(dpy(), XInternAtom(dpy(), "CLIPBOARD", False), w, CurrentTime);
  XFlush(dpy());
  EXPECT_TRUE(wait_for([&] {
    serve_clipboard(dpy(), to_viewer);
    return shared_->clipboard_inbox.get() == std::optional<std::string>(to_viewer);
  })) << "viewer inbox: " << shared_->clipboard_inbox.get().value_or("(none)");
}

TEST_F(ScreenSession, AnAdmittedSessionStartsTheClipboardSyncOnce) {
  // Shared and captured by value, because the viewer thread is joined only in TearDown, after the
  // locals of this test are gone. -1 stands for "never called".
  auto starts = std::make_shared<std::atomic<int>>(0), live_then = std::make_shared<std::atomic<int>>(-1);
  viewer::set_clipboard_starter([starts, live_then](std::shared_ptr<app_core::HostState> s) {
    *live_then = int(s->live.load());
    // Counted last: once the test sees the count, the live flag noted above is already there to
    // read.
    ++*starts;
  });
  // The starter is not tied to this fixture, so it is cleared on each way out of the test, also
  // when an assertion returns early.
  struct Unset {
    ~Unset() { viewer::set_clipboard_starter({}); }
  } unset;
  ScopedEnv noh264("VN_NOH264", "1");
  start({"VN_NOH264=1"});
  EXPECT_TRUE(wait_for([&] { return starts->load() == 1; }));
  EXPECT_EQ(live_then->load(), 1) << "started while the session is connected";
  // Leaves time for an unwanted second start to show up.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(starts->load(), 1);
}

TEST_F(ScreenSession, TheConsoleViewerShowsTheStatusLinesAndTheScreenSize) {
  // start() is not used here, as it would put a viewer into this process; the viewer under test is
  // the program itself.
  host_ = std::make_unique<HeadlessHost>(relay_.ws_url(), host_dir_, std::vector<std::string>{});
  auto id = host_->id();
  ASSERT_TRUE(id);
  fs::path viewer_dir = make_temp_dir("screen-viewer"), out = viewer_dir / "out.txt";
  pid_t pid = testsupport::fork_child();
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    std::string cfg = "VN_CONFIG=" + viewer_dir.string(), home = "HOME=" + viewer_dir.string(),
                relay = "VN_RELAY=" + relay_.ws_url(), insecure = "VN_ALLOW_INSECURE_RELAY=1", noh264 = "VN_NOH264=1";
    // The complete environment of the viewer: nothing is inherited, not even DISPLAY. The strings
    // must live until execve, since the array only points into them.
    char* envp[] = {cfg.data(), home.data(), relay.data(), insecure.data(), noh264.data(), nullptr};
    std::string prog = ONDARA_BUILD_DIR "/ondara", connect = "--connect", pw = kPassword;
    char* argv[] = {prog.data(), connect.data(), id->data(), pw.data(), nullptr};
    execve(argv[0], argv, envp);
    // Reached only if execve failed. _exit leaves without running the exit handlers copied from
    // the test process.
    _exit(127);
  }
  auto text = [&] {
    std::ifstream f(out);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  std::string size = "Bild " + std::to_string(sw_) + "x" + std::to_string(sh_) + "\n";
  bool shown = wait_for([&] { return text().find(size) != std::string::npos; });
  // The viewer is ended before its output is read for the last time, so the text checked below can
  // no longer grow.
  testsupport::end_child(pid);
  std::string o = text();
  // The pattern has to cover the whole output, so an extra line fails too. Its \1 demands that the
  // optional password line repeats the code printed before it.
  EXPECT_TRUE(shown) << o;
  // The host confirms by itself, so the waiting line may or may not show up before "Verbunden".
  EXPECT_TRUE(std::regex_match(o, std::regex("Verbinde mit " + *id + " \\.\\.\\.\nGekoppelt - Authentifizierung\\.\\.\\.\n"
                                             "Code: (\\d+)\n(Passwort richtig[^\n]*\\(Code \\1\\)\n)?Verbunden\n" + size)))
      << o;
  std::error_code ec;
  fs::remove_all(viewer_dir, ec);
}

// A screen that is quiet for a while and then changes 30 times a second, as a window that
// appears and starts scrolling: the console viewer must take the live stream as live.
TEST_F(ScreenSession, AScreenThatStartsChangingAfterAQuietSpellStaysLiveInTheConsoleViewer) {
  // `env` goes to the host and the viewer alike, so both ends run in the same mode.
  struct Case {
    const char* name;
    std::vector<std::string> env;
  };
  const Case cases[] = {{"H.264, direct path", {}}, {"JPEG, relay only", {"VN_NOH264=1", "VN_NOP2P=1"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fill(0, 0, int(sw_), int(sh_), 0x202020);
    // Each case has its own folders, so the log checks at the end see no lines of the case before.
    fs::path dir = make_temp_dir("screen-host-q"), viewer_dir = make_temp_dir("screen-viewer-q"),
             out = viewer_dir / "out.txt";
    host_ = std::make_unique<HeadlessHost>(relay_.ws_url(), dir, c.env);
    auto id = host_->id();
    ASSERT_TRUE(id);
    pid_t pid = testsupport::fork_child();
    if (pid == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      std::vector<std::string> env = {"VN_CONFIG=" + viewer_dir.string(), "HOME=" + viewer_dir.string(),
                                      "VN_RELAY=" + relay_.ws_url(), "VN_ALLOW_INSECURE_RELAY=1"};
      env.insert(env.end(), c.env.begin(), c.env.end());
      env = testsupport::with_machine_data(std::move(env));
      std::vector<char*> envp;
      // Pointers into the strings of `env`, taken only after the last change to the vector, which
      // could have moved them.
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      std::string prog = ONDARA_BUILD_DIR "/ondara", connect = "--connect", pw = kPassword;
      char* argv[] = {prog.data(), connect.data(), id->data(), pw.data(), nullptr};
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
    auto read = [](const fs::path& f) {
      std::ifstream in(f);
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
    };
    const std::string size = "Bild " + std::to_string(sw_) + "x" + std::to_string(sh_) + "\n";
    const bool connected = wait_for([&] { return read(out).find(size) != std::string::npos; });
    // Quiet: only the host's heartbeats reach the viewer.
    std::this_thread::sleep_for(3500ms);
    // Then a band moves down the screen 30 times a second.
    for (int i = 0; i < 200; ++i) {
      // The band moves 23 pixels at a time and wraps before its 60 rows would leave the screen: at
      // height 720, step 28 is at 644 and step 29 at 667 % 660 = 7.
      const int y = (i * 23) % int(sh_ - 60);
      // Runs through 14 greys from 0x101010 to 0xE0E0E0, so successive bands differ; the factor
      // stays below 16 and no channel carries into the next.
      fill(0, y, int(sw_), 60, 0x101010u * uint32_t(1 + i % 14));
      std::this_thread::sleep_for(33ms);
    }
    testsupport::end_child(pid);
    const std::string viewer_log = read(viewer_dir / "capture.log"), host_log = read(dir / "capture.log");
    host_.reset();
    EXPECT_TRUE(connected) << read(out);
    EXPECT_EQ(viewer_log.find("refresh requested"), std::string::npos) << viewer_log;
    EXPECT_EQ(viewer_log.find("-> Stalled"), std::string::npos) << viewer_log;
    EXPECT_EQ(host_log.find("stale picture"), std::string::npos) << host_log;
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::remove_all(viewer_dir, ec);
  }
}

// A log that does not exist yet reads as empty text, so polling callers simply try again.
std::string host_capture_log(const fs::path& dir) {
  std::ifstream f(dir / "capture.log");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST_F(ScreenSession, AViewersRefreshRebuildsTheCaptureAndPicturesGoOn) {
  ScopedEnv noh264("VN_NOH264", "1");
  start({"VN_NOH264=1"});
  // Waits for a first picture, so that the refresh meets a capture that is already delivering.
  ASSERT_TRUE(wait_for([&] { return shown(10, 10, false).has_value(); }));
  shared_->send_msg(proto::Refresh{});
  EXPECT_TRUE(wait_for([&] {
    return host_capture_log(host_dir_).find("stale picture: rebuilding encoder and capture") != std::string::npos;
  })) << host_capture_log(host_dir_);
  expect_drawn_square_arrives(false);
}

TEST_F(ScreenSession, AFrozenPictureIsBroughtBackByTheWatchdog) {
  ScopedEnv noh264("VN_NOH264", "1");
  start({"VN_NOH264=1", "VN_TEST_FREEZE_MS=1000"});
  ASSERT_TRUE(wait_for([&] { return host_capture_log(host_dir_).find("picture of this session frozen") != std::string::npos; }));
  // Pictures are held back now: a change of the screen does not arrive until the
  // watchdog, seeing input but no delivery, rebuilds the capture.
  fill(100, 100, 200, 160, 0x2020E0);
  std::this_thread::sleep_for(500ms);  // the watchdog acts only 3 s into the session
  auto held = shown(200, 180, false);
  EXPECT_FALSE(held && near(*held, 0x2020E0)) << "a picture went out while frozen";
  bool back = wait_for([&] {
    // Sent on each round because the watchdog needs input without delivery before it acts.
    shared_->send_msg(proto::MouseMove{1000, 1000});
    return host_capture_log(host_dir_).find("rebuilt - picture flows again") != std::string::npos;
  }, 12000ms);
  EXPECT_TRUE(back) << host_capture_log(host_dir_);
  // The blue square was drawn once, during the freeze, and is not repeated. Seeing it now shows
  // that the rebuilt capture delivers the current screen without a new change.
  EXPECT_TRUE(wait_for([&] {
    auto c = shown(200, 180, false);
    return c && near(*c, 0x2020E0);
  })) << "the picture did not flow again" << diag(false);
}

}  // namespace

namespace {

// Files from the viewer land byte-identical in the host's receive folder, a second time numbered.
TEST_F(ScreenSession, FilesGoToTheHostsReceiveFolder) {
  start();
  // The odd 123 bytes make the size no multiple of a round block size, so the end of the file is a
  // short piece.
  std::string data(6 * 1024 * 1024 + 123, '\0');
  // Bytes depend on their position, so lost or swapped pieces show up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char((i * 2654435761u) >> 13);
  // The process ID in the name keeps test runs at the same time from sharing a file.
  fs::path src = host_dir_.parent_path() / ("od-send-" + std::to_string(::getpid()) + ".bin");
  std::ofstream(src, std::ios::binary) << data;
  fs::path inbox = host_dir_ / "Downloads" / "Ondara";
  // Counts outgoing transfers that ended without an error. Rows of earlier rounds stay in the
  // count, so round 2 waits for two.
  auto finished = [&](size_t n) {
    auto rows = shared_->file_list.get();
    size_t done = 0;
    for (auto& r : rows) done += r.finished && r.error.empty() && !r.incoming;
    return done >= n;
  };
  for (size_t round = 1; round <= 2; ++round) {
    shared_->file_transfers.with([&](std::shared_ptr<xfer::FileTransfers>& ft) {
      ASSERT_TRUE(ft);
      ft->send_file(src);
    });
    // The next round starts only after this transfer has finished, so the second copy meets a name
    // already taken and becomes "... (2).bin".
    ASSERT_TRUE(wait_for([&] { return finished(round); }, 30000ms));
  }
  std::string name = src.stem().string();
  EXPECT_TRUE(wait_for([&] {
    auto a = base::read_file(inbox / src.filename(), 64u << 20), b = base::read_file(inbox / (name + " (2).bin"), 64u << 20);
    return a && b && *a == data && *b == data;
  }));
  fs::remove(src);
}

// With a second session on the host each viewer's file still goes through its own session:
// the host acknowledges it to that viewer, whose transfer finishes.
TEST_F(ScreenSession, WithTwoSessionsEachViewersFileIsAnsweredToThatViewer) {
  start();
  app_core::HostStateInit init;
  init.relay_url = relay_.ws_url();
  auto second = std::make_shared<app_core::HostState>(init);
  std::atomic<bool> second_admitted{false};
  auto id = host_->id();
  ASSERT_TRUE(id);
  viewer::ViewerContext ctx{second, relay_.ws_url(), {}};
  ctx.options.on_admitted = [&] { second_admitted = true; };
  // Declared after the state and the flag it uses: if an assertion returns early, the thread is
  // stopped and joined before they go away.
  std::jthread other([ctx, id = *id](std::stop_token st) {
    (void)viewer::run_session(id, ctx, viewer::Credential{viewer::Credential::Kind::Password, kPassword}, st);
  });
  ASSERT_TRUE(wait_for([&] { return second_admitted.load(); })) << second->viewer_status.get();
  // The second session's transfers are ready on the host before the first viewer sends.
  ASSERT_TRUE(wait_for([&] { return host_capture_log(host_dir_).find("host bar: session 2 live") != std::string::npos; }));
  std::this_thread::sleep_for(1s);

  std::string data(3 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char((i * 40503u) >> 7);
  fs::path src = host_dir_.parent_path() / ("od-send2-" + std::to_string(::getpid()) + ".bin");
  std::ofstream(src, std::ios::binary) << data;
  // True once an outgoing file has finished without an error in the given viewer's own list.
  auto sent = [](app_core::HostState& s) {
    for (auto& r : s.file_list.get())
      if (!r.incoming && r.finished && r.error.empty()) return true;
    return false;
  };
  shared_->file_transfers.with([&](std::shared_ptr<xfer::FileTransfers>& ft) {
    ASSERT_TRUE(ft);
    ft->send_file(src);
  });
  EXPECT_TRUE(wait_for([&] { return sent(*shared_); }, 30000ms)) << "the first viewer's file was never acknowledged";
  EXPECT_TRUE(wait_for([&] {
    auto got = base::read_file(host_dir_ / "Downloads" / "Ondara" / src.filename(), 16u << 20);
    return got && *got == data;
  }));
  // The other half of the check: the first viewer's transfer must leave no trace in the second
  // viewer's list.
  EXPECT_TRUE(second->file_list.get().empty()) << "the second viewer saw rows of the first one's file";
  other.request_stop();
  other.join();
  fs::remove(src);
}

// While the session is live the host shows its bar and tells the viewer so.
TEST_F(ScreenSession, TheHostBarShowsAndTheViewerGetsTheIndicator) {
  start();
  EXPECT_TRUE(wait_for([&] { return shared_->indicator.load() == 1; }));
  // Looks for the bar by its window class among the direct children of the root window. A failed
  // query counts as "not there yet" and is tried again by the polling.
  auto bar_shown = [&] {
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    bool found = false;
    if (!XQueryTree(dpy(), DefaultRootWindow(dpy()), &root, &parent, &kids, &n)) return false;
    for (unsigned i = 0; i < n && !found; ++i) {
      XClassHint hint{};
      if (XGetClassHint(dpy(), kids[i], &hint)) {
        found = hint.res_class && std::string(hint.res_class) == "BrenvikRemoteHostBar";
        // Xlib allocates both names separately and the caller frees them, after the comparison
        // above has used the class name.
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
      }
    }
    if (kids) XFree(kids);
    return found;
  };
  EXPECT_TRUE(wait_for(bar_shown));
}

}  // namespace
