// The session window end to end: od-relay, `ondara --headless` on the suite's
// display A showing four colours, and the main window's supervision in this test
// starting `ondara --session-window` on a second display B.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "app/id_text.hpp"
#include "base/files.hpp"
#include "tests/media_capture/x11_fixture.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/headless_host.hpp"
#include "tests/support/styled_session.hpp"
#include "tests/viewer/second_display.hpp"
#include "gui/style.hpp"
#include "viewer/main_steps.hpp"
#include "viewer/sesswin_child.hpp"
#include "viewer/sesswin_launch.hpp"

// Last: Xlib's macros clash with the headers above.
#include <GLFW/glfw3.h>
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

// The host receives this through VN_PASSWORD and the tests pass it to open_session_window, so both
// sides must read the same constant.
const std::string kPassword = "fenster 12";
// 0xRRGGBB values. Any two of them differ by at least 128 in some channel, far above the tolerance
// of 24 in blobs(), so a pixel can never count for two colours.
constexpr uint32_t kRed = 0xE02020, kGreen = 0x20C020, kBlue = 0x2040E0, kYellow = 0xE0E020;

// The condition can run many times before it holds, so it has to be repeatable; several callers
// use it to drain events or to remember the last reading for a failure message.
template <class F>
bool wait_for(F f, std::chrono::milliseconds limit = 15000ms) {
  return testsupport::eventually(f, limit, 30ms);
}

// Compares channel by channel. With the default tolerance 0xE02020 and 0xD03020 match, as they
// differ by 16 at most, while 0x20 against 0x60 in one channel is 64 and fails. The casts to int
// come before the subtraction because an unsigned difference would wrap.
bool near(uint32_t a, uint32_t b, int tol = 48) {
  for (int s : {16, 8, 0})
    if (std::abs(int((a >> s) & 0xFF) - int((b >> s) & 0xFF)) > tol) return false;
  return true;
}

// A file that does not exist yet reads as an empty string, so polling loops can call this before
// another process has written its file.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Where each colour lies in a window picture: the mean position of its pixels.
struct Blob {
  // While blobs() scans, x and y hold sums; they become means at its end.
  double x = 0, y = 0;
  long n = 0;
  // The empty box is inside out, so the first pixel replaces all four bounds. With n == 0 the
  // bounds mean nothing, and x1 stays at -1.
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
};

// The host shares display A, and the child process puts its window on display B. No thread runs
// the supervision here: events from the child take effect when a test calls supervise_children or
// supervise_until, which lets a test read the raw events or the exit code itself instead.
class SessionWindowE2E : public capture::testing::X11Test {
 protected:
  void SetUp() override {
    X11Test::SetUp();
    Screen* scr = DefaultScreenOfDisplay(dpy());
    aw_ = WidthOfScreen(scr);
    ah_ = HeightOfScreen(scr);
    // The right and lower quarters take what the halving leaves over, so an odd size is covered
    // too: a width of 1367 splits into 683 and 684.
    fill(0, 0, aw_ / 2, ah_ / 2, kRed);
    fill(aw_ / 2, 0, aw_ - aw_ / 2, ah_ / 2, kGreen);
    fill(0, ah_ / 2, aw_ / 2, ah_ - ah_ / 2, kBlue);
    fill(aw_ / 2, ah_ / 2, aw_ - aw_ / 2, ah_ - ah_ / 2, kYellow);
    // No host bar or red frame: on X11 they show in the shared picture and would add colour blobs.
    std::ofstream(host_dir_ / "consent.json") << R"({"consent":"unattended","indicator":false})";
    const char* display = std::getenv("DISPLAY");
    // Started after the colours are painted and consent.json is written, so both are in place when
    // the host comes up.
    host_ = std::make_unique<testsupport::HeadlessHost>(
        ONDARA_BUILD_DIR "/ondara",
        std::vector<std::string>{"VN_RELAY=" + relay_.ws_url(), "VN_ALLOW_INSECURE_RELAY=1",
                                 "VN_PASSWORD=" + kPassword, "VN_AUTOCONFIRM=1", "VN_CONFIG=" + host_dir_.string(),
                                 "HOME=" + host_dir_.string(), "PATH=/usr/bin:/bin",
                                 std::string("DISPLAY=") + (display ? display : ":0")});
    auto id = host_->id();
    // A failed assertion here ends SetUp and skips the test body, but TearDown still runs; that is
    // why it checks b_ before closing it.
    ASSERT_TRUE(id) << "no ID line from the host";
    id_ = *id;
    b_ = XOpenDisplay(second_.name().c_str());
    ASSERT_NE(b_, nullptr) << "display B does not answer";

    auto& h = sup_.hooks;
    // Takes the place of the main window's way to start a child. It counts the starts and keeps
    // the pid, so that a test can tell an old child from a new one and wait for the exit code.
    h.spawn = [this]() {
      ++spawns_;
      // The child gets a config and home directory of its own, apart from the host's and the main
      // window's, so the files a test finds there come from the child.
      std::vector<std::string> env = {"DISPLAY=" + second_.name(), "VN_RELAY=" + relay_.ws_url(),
                                      "VN_ALLOW_INSECURE_RELAY=1", "VN_CONFIG=" + child_dir_.string(),
                                      "HOME=" + child_dir_.string(), "PATH=" + child_path_, "VN_NOP2P=1", "VN_XTEST_IS_KEYBOARD=1"};
      // Read at spawn time: a test can still change child_env_ and child_path_ after SetUp, as
      // long as it does so before it opens the window.
      env.insert(env.end(), child_env_.begin(), child_env_.end());
      auto p = platform::spawn_piped(ONDARA_BUILD_DIR "/ondara", {"--session-window"}, &env);
      if (p) pid_ = p->pid;
      return p;
    };
    // This and the following hooks just record the call, so a test can check which way the
    // supervision went and how often.
    h.run_in_window = [this](const std::string& id, const app_sesswin::SessionAuth&) { in_window_.push_back(id); };
    h.connect_to_id = [this](const std::string& id) { password_asked_.push_back(id); };
    h.set_status = [this](const std::string& t) { statuses_.push_back(t); };
    h.set_notice = [this](const std::string& t) { notices_.push_back(t); };
    h.show_devices = [this] { ++devices_shown_; };
    // The expected texts in the tests, such as the status "Getrennt", are the German ones.
    h.lang = [] { return std::string("de"); };
    h.partners = &book_;
    // Written to disk so that a test can load the book again and check what was really stored.
    h.save_partners = [this](const partners::Book& b) { partners::save_to(b, parent_dir_); };
  }
  void TearDown() override {
    // The pids are in the entries, so the children are killed before the map is cleared. The
    // processes have to be gone before their directories are removed below, or they could still
    // write there.
    for (auto& [id, c] : sup_.children) platform::kill_child(c.pid);
    sup_.children.clear();
    if (b_) XCloseDisplay(b_);
    host_.reset();
    // With an error code, remove_all does not throw when a directory cannot be removed.
    std::error_code ec;
    for (auto& d : {host_dir_, child_dir_, parent_dir_}) fs::remove_all(d, ec);
    X11Test::TearDown();
  }

  // Runs the per-frame supervision until `f` holds.
  template <class F>
  bool supervise_until(F f, std::chrono::milliseconds limit = 30000ms) {
    // Each round handles the pending events first and then tests `f`, so `f` sees the state those
    // events led to.
    return wait_for(
        [&] {
          app_sesswin::supervise_children(sup_);
          return f();
        },
        limit);
  }
  // Null before the child is opened and again once the supervision has dropped it. Look it up
  // afresh after each supervision round, since the entry may have gone.
  const app_sesswin::SessionChild* the_child() { return app_sesswin::child(sup_.children, id_); }
  // 0 until the child has reported its window.
  Window hwnd() { return the_child() ? Window(the_child()->hwnd) : 0; }

  // The window's picture on B, as 0xRRGGBB rows.
  std::vector<uint32_t> window_pixels(Window w, int& width, int& height) {
    // The size is asked for on each call, as full screen changes it between pictures.
    XWindowAttributes a;
    XGetWindowAttributes(b_, w, &a);
    width = a.width;
    height = a.height;
    XImage* img = XGetImage(b_, w, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    std::vector<uint32_t> out;
    if (!img) return out;
    // Row after row: at a width of 1280 the pixel (3, 2) is at index 2 * 1280 + 3 = 2563.
    out.resize(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) out[size_t(y) * size_t(width) + size_t(x)] = uint32_t(XGetPixel(img, x, y)) & 0xFFFFFF;
    XDestroyImage(img);
    return out;
  }
  // Result order is red, green, blue, yellow, that is top left, top right, bottom left, bottom
  // right. Callers rely on it: [0] gives the picture's upper left corner and [3] its lower right
  // one.
  std::array<Blob, 4> blobs(Window w) {
    int width = 0, height = 0;
    auto px = window_pixels(w, width, height);
    std::array<Blob, 4> b;
    const uint32_t colours[] = {kRed, kGreen, kBlue, kYellow};
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        for (int i = 0; i < 4; ++i)
          if (near(px[size_t(y) * size_t(width) + size_t(x)], colours[i], 24)) {
            // The tolerance of 24 is half of near()'s default, which keeps blended pixels at the
            // colour borders from widening the boxes.
            b[i].x += x;
            b[i].y += y;
            ++b[i].n;
            b[i].x0 = std::min(b[i].x0, x);
            b[i].y0 = std::min(b[i].y0, y);
            b[i].x1 = std::max(b[i].x1, x);
            b[i].y1 = std::max(b[i].y1, y);
          }
    // A colour that was not found keeps its zero position instead of being divided by zero.
    for (auto& one : b)
      if (one.n) one.x /= double(one.n), one.y /= double(one.n);
    return b;
  }
  bool four_colours_in_place(Window w) {
    auto b = blobs(w);
    // At least 1000 pixels of each colour, so a few stray pixels of a similar shade in the
    // controls do not pass for a picture.
    for (auto& one : b)
      if (one.n < 1000) return false;
    // Compares the mean positions along each side of the square: red left of green, blue left of
    // yellow, red above blue, green above yellow. A mirrored or turned picture fails.
    return b[0].x < b[1].x && b[2].x < b[3].x && b[0].y < b[2].y && b[1].y < b[3].y;
  }
  void key_on_b(KeySym sym, bool down) {
    // The keycode comes from B's own keyboard mapping, which can differ from A's. The flush is
    // needed because Xlib buffers requests, and a caller may sleep next.
    XTestFakeKeyEvent(b_, XKeysymToKeycode(b_, sym), down, CurrentTime);
    XFlush(b_);
  }
  // Modifiers go down before the key and come up after it, so the key is seen with all of them
  // held. With the 40 ms hold and the 60 ms pause a tap takes about 100 ms, which matters where
  // taps are counted within a time limit.
  void tap_on_b(std::initializer_list<KeySym> mods, KeySym sym) {
    for (KeySym m : mods) key_on_b(m, true);
    key_on_b(sym, true);
    std::this_thread::sleep_for(40ms);
    key_on_b(sym, false);
    for (KeySym m : mods) key_on_b(m, false);
    std::this_thread::sleep_for(60ms);
  }
  // The centres of two controls: the first as drawn, the second once the first was clicked.
  std::pair<std::optional<app_session::Point>, std::optional<app_session::Point>> headless_control(
      int width, int height, const std::string& first, const std::string& second) {
    // Lays out the same interface in this process to learn where the controls are. Frames 0 and 1
    // place the first control, frame 2 clicks it, and frames 3 to 5 look for the second one in
    // what the click opened. Either point stays empty when its control is not found, so callers
    // check both.
    testsupport::StyledSession screen;
    std::pair<std::optional<app_session::Point>, std::optional<app_session::Point>> out;
    for (int f = 0; f < 6; ++f) {
      screen.frame(width, height, out.first, f == 2);
      if (!out.first) out.first = screen.centre(first);
      if (f >= 3 && !out.second) out.second = screen.centre(second);
    }
    return out;
  }
  void click_on_b(Window w, app_session::Point p) { testsupport::xtest_click(b_, w, int(p.x), int(p.y)); }
  // The size of the PNG image on B's CLIPBOARD; 0 × 0 when there is none.
  std::pair<uint32_t, uint32_t> clipboard_png_size() {
    // X delivers a selection to a window of the requester, so a small unmapped one is made for
    // each call. A late answer to an earlier call then belongs to another window and is not taken
    // for this one.
    Window me = XCreateSimpleWindow(b_, DefaultRootWindow(b_), 0, 0, 1, 1, 0, 0, 0);
    Atom clip = XInternAtom(b_, "CLIPBOARD", False), png = XInternAtom(b_, "image/png", False),
         prop = XInternAtom(b_, "OD_TEST_CLIP", False);
    // The owner stores the data in `prop` on `me` and then sends SelectionNotify.
    XConvertSelection(b_, clip, png, prop, me, CurrentTime);
    XFlush(b_);
    std::pair<uint32_t, uint32_t> size{0, 0};
    auto end = std::chrono::steady_clock::now() + 2s;
    // Polls with a deadline, since XNextEvent would block for good if the owner never answered.
    while (std::chrono::steady_clock::now() < end) {
      XEvent e;
      if (!XCheckTypedWindowEvent(b_, me, SelectionNotify, &e)) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      // No property means that nobody owns the clipboard or that the owner has no PNG to give; the
      // size stays 0 × 0.
      if (e.xselection.property == None) break;
      Atom type;
      int format;
      unsigned long n, after;
      unsigned char* data = nullptr;
      // The length counts 32-bit units, so up to 256 MiB are fetched in one go. True deletes the
      // property once it was read completely.
      XGetWindowProperty(b_, me, prop, 0, 64 * 1024 * 1024, True, AnyPropertyType, &type, &format, &n, &after, &data);
      // An answer of another type, such as the start of an incremental transfer, is not read as an
      // image.
      if (data && type == png) {
        png_image img{};
        img.version = PNG_IMAGE_VERSION;
        // Reading the header is enough for width and height; the pixels are not decoded.
        if (png_image_begin_read_from_memory(&img, data, n)) size = {img.width, img.height};
        png_image_free(&img);
      }
      if (data) XFree(data);
      break;
    }
    XDestroyWindow(b_, me);
    return size;
  }
  void focus_b(Window w) {
    XSetInputFocus(b_, w, RevertToParent, CurrentTime);
    // Waits until the server has handled the request, so that keys faked afterwards go to this
    // window.
    XSync(b_, False);
  }

  // Members are built in the order they are declared: the variable has to be set before the relay
  // on the next line starts.
  ScopedEnv insecure_{"VN_ALLOW_INSECURE_RELAY", "1"};
  RelayProcess relay_{{"--insecure"}};
  fs::path host_dir_ = make_temp_dir("sw-host");
  fs::path child_dir_ = make_temp_dir("sw-child");
  fs::path parent_dir_ = make_temp_dir("sw-parent");
  std::unique_ptr<testsupport::HeadlessHost> host_;
  testsupport::SecondDisplay second_;
  Display* b_ = nullptr;
  // Also the key the_child() looks up. A test that brings its own host overwrites it.
  std::string id_;
  int aw_ = 0, ah_ = 0;
  app_sesswin::Supervisor sup_;
  partners::Book book_;
  int spawns_ = 0, devices_shown_ = 0;
  // The child started last. After a replacement the earlier pid is lost unless the test kept a
  // copy.
  pid_t pid_ = -1;
  std::vector<std::string> in_window_, password_asked_, statuses_, notices_;
  std::string child_path_ = "/usr/bin:/bin";
  std::vector<std::string> child_env_;

  // The child's events as they come, without reaping it, until its reader ends.
  std::vector<app_sesswin::Event> events_until_closed(std::chrono::milliseconds limit = 20000ms) {
    // Takes the events straight from the child's channel, past the supervision. The process is
    // therefore not reaped and the test can still collect its exit code with waitpid.
    std::vector<app_sesswin::Event> got;
    auto* c = const_cast<app_sesswin::SessionChild*>(the_child());
    if (!c) return got;
    auto end = std::chrono::steady_clock::now() + limit;
    // Starts as Empty so that the loop is entered; the receive call updates it. If the limit
    // passes first, the events gathered so far are returned.
    base::RecvStatus st = base::RecvStatus::Empty;
    while (st != base::RecvStatus::Closed && std::chrono::steady_clock::now() < end) {
      if (auto e = c->events.recv_timeout(100ms, &st)) got.push_back(*e);
    }
    return got;
  }
  static size_t count_ended(const std::vector<app_sesswin::Event>& events) {
    size_t n = 0;
    for (const auto& e : events) n += std::holds_alternative<app_sesswin::ev::Ended>(e);
    return n;
  }
  void pointer_to_b(Window w, int x, int y) {
    int rx = 0, ry = 0;
    Window child_w;
    // XTest moves the pointer in coordinates of the root window, so the window's position on B has
    // to be added. The -1 below stands for the screen the pointer is on.
    XTranslateCoordinates(b_, w, DefaultRootWindow(b_), x, y, &rx, &ry, &child_w);
    XTestFakeMotionEvent(b_, -1, rx, ry, CurrentTime);
    XFlush(b_);
  }
  // Clicks "Mehr" and then `item` of its menu, as a headless layout of the window's size places them.
  void more_menu_item(Window w, const std::string& item) {
    XWindowAttributes size;
    XGetWindowAttributes(b_, w, &size);
    auto more = headless_control(size.width, size.height, "mehr", item);
    // A failure here leaves just this helper; the calling test goes on and notices it by the
    // missing effect.
    ASSERT_TRUE(more.first && more.second) << item;
    focus_b(w);
    click_on_b(w, *more.first);
    // The menu has to be drawn in the real window before its item can be hit.
    std::this_thread::sleep_for(400ms);
    click_on_b(w, *more.second);
  }
};

TEST_F(SessionWindowE2E, LivePictureInputViewsAndCleanEnd) {
  // The ID typed with blanks: one child, keyed by the digits.
  app_sesswin::open_session_window(sup_, partners::format_id(id_), {app_sesswin::SessionAuth::Kind::Password, kPassword});
  // One start and an empty in_window_ show that the session went to a child process and not to the
  // main window's own session.
  ASSERT_EQ(spawns_, 1);
  ASSERT_TRUE(in_window_.empty());
  // In these tests state 0 means not live yet, 1 live and 2 failed. The window handle and the live
  // state are both required, as the steps below need the window and a running session.
  ASSERT_TRUE(supervise_until([&] { return the_child() && the_child()->hwnd != 0 && the_child()->state == 1; }))
      << "no hwnd and live events; statuses: " << (statuses_.empty() ? "" : statuses_.back());
  Window w = hwnd();

  char* name = nullptr;
  ASSERT_TRUE(XFetchName(b_, w, &name) && name);
  ASSERT_EQ(id_.size(), 9u);
  // The nine digits appear in groups of three: 123456789 becomes "123 456 789".
  EXPECT_EQ(std::string(name), "Brenvik Remote - Sitzung - " + id_.substr(0, 3) + " " + id_.substr(3, 3) + " " + id_.substr(6));
  XFree(name);

  // Being live does not mean that a frame is on the screen yet. The boxes measured next need the
  // full picture.
  ASSERT_TRUE(wait_for([&] { return four_colours_in_place(w); })) << "the host's four colours never showed";

  // A click into the picture moves A's pointer to the mapped pixel.
  auto b = blobs(w);
  // From red's upper left to yellow's lower right is the picture as drawn, without the controls
  // and margins around it.
  int px0 = b[0].x0, py0 = b[0].y0, px1 = b[3].x1, py1 = b[3].y1;
  int cx = px0 + (px1 - px0) / 4, cy = py0 + (py1 - py0) * 3 / 4;  // in the blue quarter
  int rx = 0, ry = 0;
  Window child_w;
  XTranslateCoordinates(b_, w, DefaultRootWindow(b_), cx, cy, &rx, &ry, &child_w);
  focus_b(w);
  XTestFakeMotionEvent(b_, -1, rx, ry, CurrentTime);
  XTestFakeButtonEvent(b_, 1, True, CurrentTime);
  XTestFakeButtonEvent(b_, 1, False, CurrentTime);
  XFlush(b_);
  // Turns the clicked pixel into a share of the picture and then into A's pixels. For a box from 0
  // to 1279 cx is 319, so fx is 319 / 1280, and on a 1920 wide display A want_x is 478. The + 1 is
  // there because x1 and y1 are the last pixels inside.
  double fx = double(cx - px0) / (px1 - px0 + 1), fy = double(cy - py0) / (py1 - py0 + 1);
  int want_x = int(fx * aw_), want_y = int(fy * ah_);
  // One window pixel can cover several host pixels, so the allowance grows with the reduction:
  // 1920 pixels shown in a box 640 wide give 2 * 1920 / 639 = 6; less reduced pictures get at
  // least 4.
  int tol = std::max(4, 2 * aw_ / std::max(1, px1 - px0));
  int ax = -1, ay = -1;
  EXPECT_TRUE(wait_for([&] {
    Window r, c;
    int wx, wy;
    unsigned m;
    XQueryPointer(dpy(), DefaultRootWindow(dpy()), &r, &c, &ax, &ay, &wx, &wy, &m);
    return std::abs(ax - want_x) <= tol && std::abs(ay - want_y) <= tol;
  })) << "A's pointer at " << ax << "," << ay << ", wanted " << want_x << "," << want_y;

  // Typed text reaches a focused client on A.
  Display* a2 = XOpenDisplay(nullptr);
  ASSERT_NE(a2, nullptr);
  Window target = XCreateSimpleWindow(a2, DefaultRootWindow(a2), aw_ - 120, ah_ - 90, 100, 60, 0, 0, 0x777777);
  XSelectInput(a2, target, KeyPressMask | ExposureMask);
  XMapRaised(a2, target);
  XSync(a2, False);
  // X refuses the focus to a window that is not viewable yet, so the mapped window gets a moment
  // before XSetInputFocus.
  std::this_thread::sleep_for(100ms);
  XSetInputFocus(a2, target, RevertToParent, CurrentTime);
  XSync(a2, False);
  focus_b(w);
  for (KeySym k : {XK_o, XK_k, XK_9}) tap_on_b({}, k);
  std::string typed;
  bool alt_tab = false;
  // Empties the queue without blocking. Letters and the Alt+Tab flag are kept outside it, so a key
  // that arrives during the wrong wait is not lost. Tab yields a control character, which the test
  // against ' ' keeps out of `typed`.
  auto collect = [&] {
    while (XPending(a2)) {
      XEvent e;
      XNextEvent(a2, &e);
      if (e.type != KeyPress) continue;
      char buf[8];
      KeySym sym;
      int n = XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
      if (sym == XK_Tab && (e.xkey.state & Mod1Mask)) alt_tab = true;
      else if (n > 0 && buf[0] >= ' ') typed.append(buf, size_t(n));
    }
  };
  // The click grabbed the input: these keys leave through the keyboard hook.
  wait_for([&] {
    collect();
    return typed.size() >= 3;
  });
  EXPECT_EQ(typed, "ok9");
  // Alt+Tab under capture reaches the host.
  tap_on_b({XK_Alt_L}, XK_Tab);
  EXPECT_TRUE(wait_for([&] {
    collect();
    return alt_tab;
  })) << "Alt+Tab did not reach the host";
  // Right Ctrl releases the input: the window's own keys work again.
  tap_on_b({}, XK_Control_R);
  XDestroyWindow(a2, target);
  XCloseDisplay(a2);

  // F11: full screen and back.
  XWindowAttributes before;
  // Remembered because leaving full screen has to bring back exactly this size.
  XGetWindowAttributes(b_, w, &before);
  focus_b(w);
  tap_on_b({}, XK_F11);
  int bw = DisplayWidth(b_, DefaultScreen(b_)), bh = DisplayHeight(b_, DefaultScreen(b_));
  EXPECT_TRUE(wait_for([&] {
    XWindowAttributes a;
    XGetWindowAttributes(b_, w, &a);
    return a.width == bw && a.height == bh;
  })) << "F11 did not give full screen";
  focus_b(w);
  tap_on_b({}, XK_F11);
  EXPECT_TRUE(wait_for([&] {
    XWindowAttributes a;
    XGetWindowAttributes(b_, w, &a);
    return a.width == before.width && a.height == before.height;
  })) << "the second F11 did not leave full screen";

  // Ctrl+Alt+2 and Ctrl+Alt+3 change the view and store it.
  focus_b(w);
  tap_on_b({XK_Control_L, XK_Alt_L}, XK_2);
  // The stored file is what the test can see of the view change. It may be missing or still hold
  // the old value at first, hence the polling.
  EXPECT_TRUE(wait_for([&] { return base::trim(read_text(child_dir_ / "viewer-view.txt")) == "1:1"; }));
  focus_b(w);
  tap_on_b({XK_Control_L, XK_Alt_L}, XK_3);
  EXPECT_TRUE(wait_for([&] { return base::trim(read_text(child_dir_ / "viewer-view.txt")) == "z50"; }));

  // "Ganzer Bildschirm" puts a picture of the host's size on B's clipboard. The
  // controls' places come from a headless layout of the same frame at the same size.
  XWindowAttributes now_size;
  // Taken after full screen was left: the controls' places depend on the window's size.
  XGetWindowAttributes(b_, w, &now_size);
  auto whole = headless_control(now_size.width, now_size.height, "shot", "shot.whole");
  ASSERT_TRUE(whole.first && whole.second);
  std::pair<uint32_t, uint32_t> clip_size{0, 0};
  // A loaded machine can draw the menu late and lose the second click; a click that
  // found no menu leaves it open for the next try, so try a few times.
  for (int attempt = 0; attempt < 4 && clip_size.first == 0; ++attempt) {
    click_on_b(w, *whole.first);
    std::this_thread::sleep_for(800ms);
    click_on_b(w, *whole.second);
    // The result is not checked here; clip_size decides whether the loop makes another try.
    wait_for([&] {
      clip_size = clipboard_png_size();
      return clip_size.first != 0;
    }, 5000ms);
  }
  EXPECT_NE(clip_size.first, 0u) << "no image on B's clipboard";
  // A's full size, not the window's: the picture copied is the host's and not the scaled view.
  EXPECT_EQ(clip_size, (std::pair<uint32_t, uint32_t>{uint32_t(aw_), uint32_t(ah_)}));

  // Game mode: the pointer lock holds B's pointer at the picture's centre and sends
  // each movement to the host as a relative move.
  auto more = headless_control(now_size.width, now_size.height, "mehr", "mode.game");
  ASSERT_TRUE(more.first && more.second);
  focus_b(w);
  click_on_b(w, *more.first);
  std::this_thread::sleep_for(300ms);
  click_on_b(w, *more.second);
  auto mode = more.second;
  auto b_pointer = [&] {
    Window r, c;
    int x, y, wx, wy;
    unsigned m;
    XQueryPointer(b_, DefaultRootWindow(b_), &r, &c, &x, &y, &wx, &wy, &m);
    return std::pair{x, y};
  };
  auto a_pointer = [&] {
    Window r, c;
    int x, y, wx, wy;
    unsigned m;
    XQueryPointer(dpy(), DefaultRootWindow(dpy()), &r, &c, &x, &y, &wx, &wy, &m);
    return std::pair{x, y};
  };
  std::pair<int, int> centre{-1, -1};
  // Two equal readings 150 ms apart mean the pointer rests. It must also have left the menu item:
  // rx - cx is the window's left edge on B, so with rx 419, cx 319 and an item at 900 the item
  // lies at 1000, and the pointer has to be more than 20 pixels from there.
  EXPECT_TRUE(wait_for([&] {
    auto p1 = b_pointer();
    std::this_thread::sleep_for(150ms);
    auto p2 = b_pointer();
    centre = p2;
    return p1 == p2 && std::abs(p2.first - (rx + (int(mode->x) - cx))) > 20;  // moved off the button
  })) << "the pointer lock did not centre the pointer";
  auto a0 = a_pointer();
  XTestFakeRelativeMotionEvent(b_, 30, 0, CurrentTime);
  XFlush(b_);
  // A third of the 30 pixels is enough, as the test asks whether the movement arrives, not how it
  // is scaled.
  EXPECT_TRUE(wait_for([&] { return a_pointer().first >= a0.first + 10; }))
      << "A's pointer did not move: " << a_pointer().first << " from " << a0.first;
  // Exactly the earlier resting place: a lock that let the pointer drift would run into the
  // screen's edge after enough movement.
  EXPECT_TRUE(wait_for([&] { return b_pointer() == centre; })) << "B's pointer was not put back";

  // The host's pointer is drawn over the fitted picture where it lies on A: the
  // black arrow's tip at three quarters across, a quarter down (the green quarter).
  XWarpPointer(dpy(), None, DefaultRootWindow(dpy()), 0, 0, 0, 0, aw_ * 3 / 4, ah_ / 4);
  XFlush(dpy());
  // Kept outside the lambda so that the failure message can show the last counts.
  int last_inside = 0, last_elsewhere = 0;
  auto black_near = [&](int& tip_x, int& tip_y) {
    int width = 0, height = 0;
    auto px = window_pixels(w, width, height);
    auto pic = blobs(w);
    int x0 = pic[0].x0, y0 = pic[0].y0, x1 = pic[3].x1, y1 = pic[3].y1;
    // For a box from (0, 0) to (1279, 719) the tip is expected at (960, 180), and the comparison
    // box starts from (320, 180) at the same height.
    tip_x = x0 + (x1 - x0 + 1) * 3 / 4;
    tip_y = y0 + (y1 - y0 + 1) / 4;
    // The same box in the red quarter, where the host's pointer is not, is the comparison.
    auto black_in_box = [&](int bx, int by) {
      // The box reaches from 2 pixels before the tip to 12 right of it and 19 below, 15 by 22
      // pixels, and is clipped to the window so that no index leaves the picture.
      int n = 0;
      for (int y = std::max(0, by - 2); y <= std::min(height - 1, by + 19); ++y)
        for (int x = std::max(0, bx - 2); x <= std::min(width - 1, bx + 12); ++x)
          n += near(px[size_t(y) * size_t(width) + size_t(x)], 0x000000, 40);
      return n;
    };
    int inside = black_in_box(tip_x, tip_y), elsewhere = black_in_box(x0 + (x1 - x0 + 1) / 4, tip_y);
    last_inside = inside;
    last_elsewhere = elsewhere;
    // Requiring no black in the comparison box rules out a dark layer over the whole picture.
    return inside >= 20 && elsewhere == 0;
  };
  int tip_x = 0, tip_y = 0;
  EXPECT_TRUE(wait_for([&] { return black_near(tip_x, tip_y); }))
      << "no pointer marker at " << tip_x << "," << tip_y << ": " << last_inside << " black pixels there, "
      << last_elsewhere << " in the red quarter";

  // Opening the same ID again brings the child to the front and starts nothing.
  app_sesswin::open_session_window(sup_, id_, {app_sesswin::SessionAuth::Kind::Password, kPassword});
  // Neither a second start nor a second entry: the running child is found by its ID.
  EXPECT_EQ(spawns_, 1);
  EXPECT_EQ(sup_.children.size(), 1u);
  EXPECT_NE(capture_log().find("sessionwin: " + id_ + " already has a window"), std::string::npos);

  // Closing the window: `ended`, exit 0 about 500 ms later, booked live seconds.
  std::this_thread::sleep_for(1100ms);  // at least one whole live second
  // The polite close request that a window manager sends, so the child can end its session in
  // order.
  testsupport::send_wm_delete(b_, w);
  ASSERT_TRUE(wait_for([&] {
    // Events only, no reaping yet: this test waits for the exit code itself.
    auto* c = const_cast<app_sesswin::SessionChild*>(the_child());
    // Drains all that has come in and puts the end text into statuses_, since the hooks do not run
    // while the supervision is bypassed.
    while (auto e = c->events.try_recv())
      if (auto* d = std::get_if<app_sesswin::ev::Ended>(&*e)) statuses_.push_back("ended: " + d->text);
    return !statuses_.empty() && statuses_.back().starts_with("ended: ");
  })) << "no ended event";
  auto t0 = std::chrono::steady_clock::now();
  int status = -1;
  // Collects the exit code before the supervision gets to it.
  ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The clock starts when the test notices the event, somewhat after it was sent, so the lower
  // bound lies well under the 500 ms.
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 3000ms);
  // The supervision has to drop the entry even though the exit code was already collected above.
  EXPECT_TRUE(supervise_until([&] { return sup_.children.empty(); }, 5000ms));
  // Read back from the directory the save hook writes to, so this covers the saving and not just
  // the book in memory.
  auto book = partners::load_from(parent_dir_);
  ASSERT_EQ(book.entries.size(), 1u);
  EXPECT_EQ(book.entries[0].id, id_);
  EXPECT_GE(book.entries[0].seconds, 1u);
  EXPECT_TRUE(std::regex_search(capture_log(), std::regex("sessionwin: window of " + id_ +
                                                          " closed, process ended \\(live [0-9]+ s\\)")));
  // The host is another process and writes its log in its own time.
  EXPECT_TRUE(wait_for([&] {
    return std::regex_search(read_text(host_dir_ / "capture.log"), std::regex("host bar: session [0-9]+ ended"));
  })) << "the host did not see the session end";
}

TEST_F(SessionWindowE2E, WrongPasswordStaysOnTheConnectingScreen) {
  app_sesswin::open_session_window(sup_, id_, {app_sesswin::SessionAuth::Kind::Password, "falsch"});
  ASSERT_TRUE(supervise_until([&] { return the_child() && the_child()->state == 2; })) << "no failed event";
  ASSERT_FALSE(statuses_.empty());
  EXPECT_FALSE(statuses_.back().empty());
  // The connect error reaches the main window as a notice, before the failure.
  ASSERT_EQ(notices_.size(), 1u);
  // The same text has to reach both places, so the user does not read two different reasons.
  EXPECT_EQ(notices_[0], statuses_.back());
  // The window stays open.
  std::this_thread::sleep_for(500ms);
  app_sesswin::supervise_children(sup_);
  ASSERT_NE(the_child(), nullptr);
  // A refused viewer must not see anything of the host's picture.
  EXPECT_TRUE(four_colours_in_place(hwnd()) == false);
  // Opening it again replaces the child that only shows a failure.
  pid_t old = pid_;
  app_sesswin::open_session_window(sup_, id_, {app_sesswin::SessionAuth::Kind::Password, kPassword});
  EXPECT_EQ(spawns_, 2);
  // pid_ was overwritten by the spawn hook, so a different value proves a new process.
  EXPECT_NE(pid_, old);
  EXPECT_TRUE(supervise_until([&] { return the_child() && the_child()->state == 1; })) << "the new child never went live";
}

}  // namespace

namespace {

TEST_F(SessionWindowE2E, RefusedTicketClosesTheChildAndAsksForThePassword) {
  app_sesswin::open_session_window(sup_, id_, {app_sesswin::SessionAuth::Kind::Ticket, "odt1.not-a-ticket"});
  ASSERT_EQ(spawns_, 1);
  ASSERT_TRUE(supervise_until([&] { return !password_asked_.empty(); })) << "no ticket_refused";
  // Compared as a whole list: the password is asked for once, and for this ID.
  EXPECT_EQ(password_asked_, (std::vector<std::string>{id_}));
  // When the question appears, the child has already been dropped in the same round.
  EXPECT_TRUE(sup_.children.empty());
}

}  // namespace

namespace {

TEST_F(SessionWindowE2E, TheDeviceListButtonEndsTheChildAndTheMainWindowShowsTheList) {
  app_sesswin::open_session_window(sup_, id_, {app_sesswin::SessionAuth::Kind::Password, kPassword});
  ASSERT_TRUE(supervise_until([&] { return the_child() && the_child()->hwnd != 0 && the_child()->state == 1; }))
      << "no hwnd and live events";
  Window w = hwnd();
  ASSERT_TRUE(wait_for([&] { return four_colours_in_place(w); })) << "the host's four colours never showed";
  XWindowAttributes size;
  XGetWindowAttributes(b_, w, &size);
  // The button is visible without opening a menu, so just the first point is used.
  auto devices = headless_control(size.width, size.height, "devices", "devices").first;
  ASSERT_TRUE(devices);
  click_on_b(w, *devices);
  // The supervision has to run here, as it is what passes the child's report to the show_devices
  // hook.
  ASSERT_TRUE(supervise_until([&] { return sup_.children.empty(); })) << "the child did not end";
  EXPECT_EQ(devices_shown_, 1);
  EXPECT_NE(capture_log().find("sessionwin: " + id_ + " reports ShowDevices"), std::string::npos) << capture_log();
  EXPECT_TRUE(wait_for([&] {
    return std::regex_search(read_text(host_dir_ / "capture.log"), std::regex("host bar: session [0-9]+ ended"));
  })) << "the host did not see the session end";
}

}  // namespace

namespace {

TEST_F(SessionWindowE2E, AZoomedViewScrollsAtTheEdgeAndThreeRightCtrlTapsEndTheSessionOnce) {
  app_sesswin::open_session_window(sup_, id_, {app_sesswin::SessionAuth::Kind::Password, kPassword});
  ASSERT_TRUE(supervise_until([&] { return the_child() && the_child()->hwnd != 0 && the_child()->state == 1; }))
      << "no hwnd and live events";
  Window w = hwnd();
  ASSERT_TRUE(wait_for([&] { return four_colours_in_place(w); })) << "the host's four colours never showed";

  // One to one: A's 1920 pixels do not fit the 1280 wide window.
  focus_b(w);
  tap_on_b({XK_Control_L, XK_Alt_L}, XK_2);
  ASSERT_TRUE(wait_for([&] { return base::trim(read_text(child_dir_ / "viewer-view.txt")) == "1:1"; }));
  // Where red meets green: A's middle, moved left by as much as the picture scrolls.
  auto red_edge = [&] {
    auto b = blobs(w);
    // -1 while too little red is visible for its edge to mean anything.
    return b[0].n > 1000 ? b[0].x1 : -1;
  };
  XWindowAttributes a;
  XGetWindowAttributes(b_, w, &a);
  // Away from the edges, so that the picture does not scroll while its resting place is measured.
  pointer_to_b(w, a.width / 2, a.height / 2);
  int before = -1;
  ASSERT_TRUE(wait_for([&] {
    int one = red_edge();
    std::this_thread::sleep_for(200ms);
    before = red_edge();
    return before > 0 && one == before;
  })) << "the one-to-one picture did not settle";
  // Resting 10 points from the right edge: the picture moves left, frame by frame.
  pointer_to_b(w, a.width - 10, a.height / 2);
  // The test for > 0 is needed: a picture without red gives -1, which would otherwise pass as a
  // long way scrolled. About 640 of the 1920 pixels lie outside the window, so 200 are within
  // reach.
  EXPECT_TRUE(wait_for([&] { return red_edge() > 0 && red_edge() <= before - 200; }))
      << "no edge scrolling: red ends at " << red_edge() << ", was " << before;
  // Back in the middle the scrolling stops.
  pointer_to_b(w, a.width / 2, a.height / 2);
  int stopped = -1;
  EXPECT_TRUE(wait_for([&] {
    int one = red_edge();
    std::this_thread::sleep_for(300ms);
    stopped = red_edge();
    return one == stopped;
  }));

  // A click grabs the input; the first right Ctrl releases it, two more within
  // 1.5 s end the session: one `ended`, and the process exits.
  auto cp = app_session::Point{float(a.width / 2), float(a.height / 2)};
  click_on_b(w, cp);
  std::this_thread::sleep_for(300ms);
  // One round takes about 250 ms, so the third tap comes roughly half a second after the first,
  // well inside the 1.5 s. Focus is set again each time so that no tap goes elsewhere.
  for (int i = 0; i < 3; ++i) {
    focus_b(w);
    tap_on_b({}, XK_Control_R);
    std::this_thread::sleep_for(150ms);
  }
  auto events = events_until_closed();
  // Counted until the channel closes, so a second `ended` sent late would be found too.
  EXPECT_EQ(count_ended(events), 1u);
  int status = -1;
  ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(wait_for([&] {
    return std::regex_search(read_text(host_dir_ / "capture.log"), std::regex("host bar: session [0-9]+ ended"));
  })) << "the host did not see the session end";
}

TEST_F(SessionWindowE2E, ProgramsTheWindowStartsGetNeitherItsPipesNorTheAutoconfirmSwitch) {
  // A file manager that lives on and reports what it was given.
  fs::path bin = child_dir_ / "bin", report = child_dir_ / "xdg-open.txt";
  fs::create_directories(bin);
  {
    std::ofstream script(bin / "xdg-open");
    // Reports where its stdin and stdout lead, how many VN_AUTOCONFIRM entries its environment
    // holds, and its pid. The report is written under another name and then moved, so once it
    // exists it is complete. The exec keeps the pid, so the number reported is that of the
    // sleeping process.
    script << "#!/bin/sh\nin=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1)\n"
              "{ echo \"$in\"; echo \"$out\"; env | grep -c '^VN_AUTOCONFIRM='; echo $$; } > '"
           << report.string() << ".tmp'\nmv '" << report.string() << ".tmp' '" << report.string()
           << "'\nexec sleep 60\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // Its directory comes first, so this script is found before an installed xdg-open. PATH and
  // environment have to be set before the window is opened.
  child_path_ = bin.string() + ":/usr/bin:/bin";
  child_env_ = {"VN_AUTOCONFIRM=1"};

  app_sesswin::open_session_window(sup_, id_, {app_sesswin::SessionAuth::Kind::Password, kPassword});
  ASSERT_TRUE(supervise_until([&] { return the_child() && the_child()->hwnd != 0 && the_child()->state == 1; }))
      << "no hwnd and live events";
  Window w = hwnd();
  ASSERT_TRUE(wait_for([&] { return four_colours_in_place(w); })) << "the host's four colours never showed";
  for (int attempt = 0; attempt < 4 && !fs::exists(report); ++attempt) {
    more_menu_item(w, "open_dir");
    wait_for([&] { return fs::exists(report); }, 4000ms);
  }
  ASSERT_TRUE(fs::exists(report)) << "the folder was never opened";
  std::istringstream lines(read_text(report));
  std::string in, out, autoconfirm, pid;
  std::getline(lines, in);
  std::getline(lines, out);
  std::getline(lines, autoconfirm);
  std::getline(lines, pid);
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(out, "/dev/null");
  // grep -c prints 0 when no line matches: the switch was given to the window but not passed on.
  EXPECT_EQ(autoconfirm, "0");
  // With the file manager still running, the window's end reaches the main window.
  const app_sesswin::SessionChild* c = the_child();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(platform::write_all(c->stdin_fd, "close\n"));
  // A pipe reports its end when the last process holding the write side has closed it. If the
  // sleeping script had inherited the window's stdout, the end would not arrive within these 15 s.
  EXPECT_TRUE(supervise_until([&] { return sup_.children.empty(); }, 15000ms));
  ASSERT_FALSE(statuses_.empty());
  EXPECT_EQ(statuses_.back(), "Getrennt");
  // An empty or broken line gives 0, and kill(0, ...) would hit this test's own process group; pid
  // 1 is not a target either.
  if (int p = std::atoi(pid.c_str()); p > 1) kill(p, SIGKILL);
}

}  // namespace

namespace {

TEST_F(SessionWindowE2E, ClosingWhileTheHostStillAsksSaysCancelledToTheHost) {
  // A second host that asks the person at the PC (its question stays unanswered).
  fs::path asking_dir = make_temp_dir("sw-asking");
  const char* display = std::getenv("DISPLAY");
  // Unlike the fixture's host, this one gets no VN_AUTOCONFIRM and no consent.json, so a correct
  // password alone does not let the viewer in.
  auto asking = std::make_unique<testsupport::HeadlessHost>(
      ONDARA_BUILD_DIR "/ondara",
      std::vector<std::string>{"VN_RELAY=" + relay_.ws_url(), "VN_ALLOW_INSECURE_RELAY=1", "VN_PASSWORD=" + kPassword,
                               "VN_CONFIG=" + asking_dir.string(), "HOME=" + asking_dir.string(), "PATH=/usr/bin:/bin",
                               std::string("DISPLAY=") + (display ? display : ":0")});
  auto asking_id = asking->id();
  ASSERT_TRUE(asking_id) << "no ID line from the asking host";
  // From here on the_child() looks for the window of the asking host.
  id_ = *asking_id;
  app_sesswin::open_session_window(sup_, id_, {app_sesswin::SessionAuth::Kind::Password, kPassword});
  ASSERT_TRUE(wait_for([&] {
    return read_text(asking_dir / "capture.log").find("auth: asking the person at the PC") != std::string::npos;
  })) << "the host never asked\n" << read_text(asking_dir / "capture.log");
  std::this_thread::sleep_for(500ms);
  const app_sesswin::SessionChild* c = the_child();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->state, 0) << "not live while the host asks";
  ASSERT_TRUE(platform::write_all(c->stdin_fd, "close\n"));
  // The host's log has to show the withdrawal: ending the child alone would not prove that the
  // host was told.
  EXPECT_TRUE(wait_for([&] {
    return read_text(asking_dir / "capture.log").find("auth: request withdrawn by the viewer (cancelled)") !=
           std::string::npos;
  })) << read_text(asking_dir / "capture.log");
  EXPECT_TRUE(supervise_until([&] { return sup_.children.empty(); }, 15000ms));
  // The host has to end before its directory is removed.
  asking.reset();
  std::error_code ec;
  fs::remove_all(asking_dir, ec);
}

}  // namespace

namespace {

// The main window runs the session itself when no window process starts; a file
// dropped on it goes to the host through that session.
TEST_F(SessionWindowE2E, AFileDroppedOnTheMainWindowDuringAnInWindowSessionArrivesWhole) {
  ScopedEnv no_web{"OD_NO_WEBPANEL", "1"};
  ScopedEnv config{"VN_CONFIG", parent_dir_.c_str()};
  // A hidden window on A only for its GL context: the session's picture becomes a texture.
  ASSERT_TRUE(glfwInit()) << "no window system";
  // Window hints apply to windows created afterwards, so this comes before glfwCreateWindow.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  GLFWwindow* gl = glfwCreateWindow(64, 64, "gl", nullptr, nullptr);
  ASSERT_NE(gl, nullptr);
  glfwMakeContextCurrent(gl);
  ImGuiContext* ctx = ImGui::CreateContext();
  // Keeps ImGui from writing its settings file into the working directory.
  ImGui::GetIO().IniFilename = nullptr;
  widgets::install_style(ctx);
  unsigned char* font;
  int fw, fh;
  // Builds the font atlas, which ImGui needs before the first NewFrame. No render backend is set
  // up here to do it, and the returned pixels are not used.
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&font, &fw, &fh);
  app_core::HostStateInit init;
  init.relay_url = relay_.ws_url();
  init.download_dir = parent_dir_ / "downloads";
  auto shared = app_core::make_host_state(init);
  app_core::Services sv;
  sv.clock = base::system_clock();
  auto app = app_core::make_app(shared, false, std::nullopt, sv);
  app_sesswin::install_session_steps();
  auto& m = app_sesswin::main_session(*app);
  // A failed start is what sends the session into the main window.
  m.launcher.hooks.spawn = [] { return Result<platform::ChildProcess>(std::unexpected(Error("no window process"))); };
  // Stands in for one turn of the main loop. ImGui needs the display size and a time step above
  // zero; Render closes the frame, though nothing is drawn to the screen.
  auto frame = [&](std::vector<std::string> dropped = {}) {
    main::Frame f;
    f.dropped_files = std::move(dropped);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1100, 720);
    io.DeltaTime = 1.0f / 60;
    ImGui::NewFrame();
    app->update_frame(ctx, f);
    ImGui::Render();
  };
  app->start.partner_id_input = id_;
  app->start.password_input = kPassword;
  app->connect();
  ASSERT_TRUE(m.view.task_done) << "the session did not start in this window";
  // Frames have to go on while waiting, because the app's work is done in update_frame.
  ASSERT_TRUE(wait_for([&] {
    frame();
    return shared->live.load() != 0 && shared->file_transfers.get() != nullptr;
  })) << "the in-window session never went live: " << shared->viewer_status.get();

  // Bytes of every value, more than one chunk.
  fs::path file = parent_dir_ / "bericht.bin";
  std::string bytes;
  // As 7 is odd, each run of 256 bytes holds every value once, and i / 256 shifts each run by one:
  // byte 0 is 0, byte 1 is 7, byte 256 is 1. Swapped or repeated blocks would therefore show up in
  // the comparison.
  for (size_t i = 0; i < 700 * 1024; ++i) bytes += char((i * 7 + i / 256) & 0xFF);
  // The stream is a temporary, so the file is flushed and closed before the next line drops it.
  std::ofstream(file, std::ios::binary) << bytes;
  // The path is handed over in this one frame; the frames below pass an empty list, so the file is
  // not sent again.
  frame({file.string()});
  // The host's HOME is host_dir_, so its download folder lies inside it.
  fs::path arrived = host_dir_ / "Downloads" / "Ondara" / "bericht.bin";
  EXPECT_TRUE(wait_for([&] {
    frame();
    std::error_code ec;
    // The size is compared first, which spares reading a file that is still growing. For a missing
    // file file_size returns a value that cannot match.
    return fs::file_size(arrived, ec) == bytes.size() && read_text(arrived) == bytes;
  }, 30000ms)) << "the dropped file did not arrive whole at " << arrived;
  auto rows = shared->file_list.get();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().name, "bericht.bin");

  app->disconnect();
  // The app goes before the ImGui and GL contexts, as textures it holds belong to the GL context.
  app.reset();
  ImGui::DestroyContext(ctx);
  glfwDestroyWindow(gl);
  glfwTerminate();
}

}  // namespace
