// The meeting window in a real GLFW window on the test X server: real textures where
// the layout puts them (read back from the frame), XTest clicks and typing into the
// cards, the chat and, while controlling, the shared picture; a focus change.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "app/appearance.hpp"
#include "app/gui_start.hpp"
#include "app/i18n.hpp"
#include "base/json.hpp"
#include "meet/ui/control_link.hpp"
#include "meet/ui/texture.hpp"
#include "meet/ui/widgets.hpp"
#include "meet/ui/window.hpp"
#include "tests/support/env.hpp"
#include "gui/style.hpp"

// The window system's headers last: their macros clash with the names above.
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

namespace mw = meetwindow;
using namespace std::chrono_literals;
using Rgb = std::array<uint8_t, 3>;

// A picture whose left half is `left` and right half `right` (so mirroring shows).
mw::TextureRef two_halves(const std::string& name, uint32_t w, uint32_t h, Rgb left, Rgb right) {
  // Four bytes for each pixel. Widening w first makes the whole product size_t, so it cannot
  // overflow in 32 bits.
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // For a width of 64, columns 0 to 31 get the left colour and 32 to 63 the right one.
      const Rgb& c = x < w / 2 ? left : right;
      uint8_t* p = &px[(size_t(y) * w + x) * 4];
      p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
    }
  return mw::load_texture(name, px, w, h);
}

// What the window and the driving thread share.
struct Probe {
  // The two atomics are used without the lock. Every other field here belongs to mu, since the
  // window thread and the driving thread both touch it.
  std::atomic<Window> window{0};
  std::atomic<bool> close{false};
  std::mutex mu;
  // The driving thread never changes the view or the state itself. It leaves functions here, and
  // the window thread runs them at the start of its next frame.
  std::vector<std::function<void(mw::MeetView&, mw::MeetWindowState&)>> edits;
  mw::MeetLayout drawn;
  std::string draft;
  bool typing_in_field = false;  // a text field holds the keyboard
  std::vector<mw::MeetUiAction> actions;
  // Stays set until a picture has arrived, so the request is repeated if a frame brings none.
  bool want_picture = false;
  std::optional<main::FramePicture> picture;
  int frames = 0;
};

class MeetApp final : public main::WindowApp {
 public:
  explicit MeetApp(Probe& p) : probe_(p) {
    auto me = mw::MeetTile{};
    me.name = "Ich Selbst";
    me.number = 1;
    me.is_self = true;
    me.host = true;
    auto b = mw::MeetTile{};
    b.name = "Berta Beispiel";
    b.number = 2;
    auto c = mw::MeetTile{};
    c.name = "Carla Contra";
    c.number = 3;
    view_.tiles = {me, b, c};
    view_.host = true;
    view_.camera_on = true;
  }
  // The driver needs the X id to aim its input and to set the focus. A value other than 0 is also
  // its sign that the window exists.
  void attach_window(void* w) override { probe_.window = glfwGetX11Window(static_cast<GLFWwindow*>(w)); }
  // Each frame runs in a fixed order: load the pictures once, apply waiting edits, draw, then
  // publish the results. The lock is held for the edits and the results but not while drawing, so
  // the driver can go on looking meanwhile.
  void update_frame(ImGuiContext* ctx, main::Frame& frame) override {
    if (!pictures_.own_camera) {
      // Stored with green on the left and magenta on the right. Mirrored on screen it must show
      // magenta on the left, which is what the picture test expects.
      pictures_.own_camera = two_halves("meeteigen", 64, 36, {0, 200, 0}, {200, 0, 200});
      pictures_.cameras[2] = two_halves("meetcam2", 64, 36, {220, 0, 0}, {0, 0, 220});
      pictures_.cameras[3] = two_halves("meetcam3", 64, 36, {230, 230, 230}, {90, 60, 30});
      pictures_.screens[2] = two_halves("meetschirm2", 160, 90, {240, 240, 0}, {0, 230, 230});
    }
    {
      std::lock_guard lk(probe_.mu);
      for (auto& e : probe_.edits) e(view_, state_);
      probe_.edits.clear();
      // A screenshot asked for at the end of one frame is handed over in a later one, so it is
      // collected here before the next drawing.
      if (auto* pic = frame.screenshot()) {
        probe_.picture = *pic;
        probe_.want_picture = false;
      }
    }
    auto acts = mw::show(ctx, view_, state_, pictures_, &frame);
    std::lock_guard lk(probe_.mu);
    probe_.drawn = state_.drawn;
    probe_.draft = state_.chat_draft;
    // An active item may also be a pressed button. Only when its id is that of the toolkit's text
    // input does a field really hold the keyboard.
    probe_.typing_in_field = GImGui->ActiveId != 0 && GImGui->ActiveId == GImGui->InputTextState.ID;
    // Appended, not replaced: several frames may pass before the driver collects, and a click's
    // action exists in one frame only.
    probe_.actions.insert(probe_.actions.end(), acts.begin(), acts.end());
    ++probe_.frames;
    if (probe_.want_picture && !probe_.picture) frame.send(main::ViewportCommand::Screenshot);
    // Keeps frames coming about every 30 ms even without input. The driver counts frames and waits
    // for published results, so a window that slept would leave it waiting until its time ran out.
    frame.request_repaint_after(30ms, base::system_clock()->now());
  }
  bool wants_close() const override { return probe_.close.load(); }

 private:
  Probe& probe_;
  mw::MeetView view_;
  mw::MeetWindowState state_;
  mw::MeetPictures pictures_;
};

// Drives the window from a second thread with its own connection to the X server.
class Driver {
 public:
  explicit Driver(Probe& p) : p_(p), dpy_(XOpenDisplay(nullptr)) {}
  ~Driver() {
    // other_ is 0 unless raise_other ran, so a connection that failed to open is never used here.
    if (other_) XDestroyWindow(dpy_, other_);
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  // Runs f with the lock held, so f may read the probe directly but must not call a method that
  // locks: the mutex is not recursive and the thread would block on itself. That is why there are
  // unlocked variants below.
  template <class F>
  bool wait_for(F f, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lk(p_.mu);
        if (f()) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    // One last look after the time is up, in case the condition came true during the final sleep.
    std::lock_guard lk(p_.mu);
    return f();
  }
  // Applies an edit and waits until a few frames have drawn with it.
  void edit(std::function<void(mw::MeetView&, mw::MeetWindowState&)> e) {
    int start;
    {
      std::lock_guard lk(p_.mu);
      p_.edits.push_back(std::move(e));
      start = p_.frames;
    }
    wait_for([&] { return p_.frames >= start + 6; });
  }
  // Finds the n-th button with this id, counting from 0 in drawing order. n only goes down on a
  // match, because the comparison of names is evaluated first.
  std::optional<mw::Rect> button(const std::string& id, size_t n = 0) {
    std::lock_guard lk(p_.mu);
    for (const auto& [name, r] : p_.drawn.buttons)
      if (name == id && n-- == 0) return r;
    return std::nullopt;
  }
  main::FramePicture picture() {
    {
      std::lock_guard lk(p_.mu);
      // The old picture is dropped and the new one requested under the same lock, so an earlier
      // picture cannot be taken for the answer. If none arrives, the result is a default one, and
      // the caller checks its width.
      p_.picture.reset();
      p_.want_picture = true;
    }
    wait_for([&] { return p_.picture.has_value(); });
    std::lock_guard lk(p_.mu);
    return p_.picture.value_or(main::FramePicture{});
  }
  void move(float x, float y) {
    int rx = 0, ry = 0;
    Window child;
    // XTest moves the pointer in screen coordinates, so the point inside the window is translated
    // to the root window first. Fractions of a pixel are cut off.
    XTranslateCoordinates(dpy_, p_.window.load(), DefaultRootWindow(dpy_), int(x), int(y), &rx, &ry, &child);
    XTestFakeMotionEvent(dpy_, -1, rx, ry, CurrentTime);
    XFlush(dpy_);
    // Long enough for several frames at 30 ms each, so the window has seen the move before a
    // button follows.
    std::this_thread::sleep_for(150ms);
  }
  void press(bool down) {
    XTestFakeButtonEvent(dpy_, 1, down ? True : False, CurrentTime);
    // Without the flush the request could stay in this connection's buffer while the thread
    // sleeps.
    XFlush(dpy_);
    std::this_thread::sleep_for(150ms);
  }
  void click(mw::Rect r) {
    move((r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2);
    // The pause inside press keeps down and up in different frames, so the window sees the button
    // held in between.
    press(true);
    press(false);
  }
  void key(KeySym sym) {
    // Only the plain key is pressed, without Shift, so a capital letter would arrive as a small
    // one.
    KeyCode code = XKeysymToKeycode(dpy_, sym);
    XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    XFlush(dpy_);
    std::this_thread::sleep_for(60ms);
    XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    XFlush(dpy_);
    std::this_thread::sleep_for(60ms);
  }
  void type(const std::string& text) {
    // A single letter or digit is also the name of its keysym; a space or punctuation mark is not
    // and cannot be typed this way. Each key goes up before the next goes down, so the double l in
    // "hallo" gives two letters.
    for (char c : text) key(XStringToKeysym(std::string(1, c).c_str()));
  }
  // Another window raised above the meeting window and given the keyboard.
  void raise_other() {
    other_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 200, 200, 0, 0, 0);
    XMapRaised(dpy_, other_);
    // The X server refuses the focus to a window that is not yet viewable. The sync and the pause
    // let the mapping finish before XSetInputFocus.
    XSync(dpy_, False);
    std::this_thread::sleep_for(200ms);
    XSetInputFocus(dpy_, other_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }
  void focus_meeting() {
    // The focus is set explicitly, so the test does not depend on a window manager to give it.
    XSetInputFocus(dpy_, p_.window.load(), RevertToParent, CurrentTime);
    XSync(dpy_, False);
    std::this_thread::sleep_for(200ms);
  }
  mw::MeetLayout drawn() {
    std::lock_guard lk(p_.mu);
    return p_.drawn;
  }
  std::string draft_locked() {
    std::lock_guard lk(p_.mu);
    return p_.draft;
  }
  // For use inside wait_for, which holds the lock.
  std::string draft_unlocked() const { return p_.draft; }
  bool typing_in_field_unlocked() const { return p_.typing_in_field; }
  void forget_actions() {
    std::lock_guard lk(p_.mu);
    p_.actions.clear();
    // Both stores are emptied: what the window has published and what earlier waits have already
    // gathered.
    gathered_.clear();
  }
  // Gathers the window's actions until `pred` holds for them (or the time is up).
  bool wait_actions(const std::function<bool(const std::vector<mw::MeetUiAction>&)>& pred,
                    std::chrono::milliseconds limit = 8s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lk(p_.mu);
        // Actions move from the probe into gathered_ and stay there, so pred sees everything since
        // forget_actions, even when a click and a key arrive in different rounds.
        gathered_.insert(gathered_.end(), p_.actions.begin(), p_.actions.end());
        p_.actions.clear();
      }
      // pred runs without the lock, and at least once even with no time left. It meets the same
      // actions again in each round, so it must give the same answer when it is repeated.
      if (pred(gathered_)) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  Probe& p_;
  Display* dpy_;
  Window other_ = 0;
  std::vector<mw::MeetUiAction> gathered_;
};

Rgb pixel(const main::FramePicture& pic, float x, float y) {
  // Clamped, so a point just off the picture reads the nearest edge pixel. The picture itself must
  // have at least one pixel.
  const uint32_t ix = uint32_t(std::clamp(x, 0.0f, float(pic.width - 1)));
  const uint32_t iy = uint32_t(std::clamp(y, 0.0f, float(pic.height - 1)));
  const uint8_t* p = &pic.rgba[(size_t(iy) * pic.width + ix) * 4];
  return {p[0], p[1], p[2]};
}

// The tolerance applies to each channel by itself: with 12, a red of 220 accepts 208 but not 207.
// It allows for the small shifts that scaling and drawing bring.
bool near(Rgb a, Rgb b, int tol = 12) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(int(a[i]) - int(b[i])) > tol) return false;
  return true;
}

std::string show(Rgb c) { return std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]); }

template <class T>
std::vector<T> of_kind(const std::vector<mw::MeetUiAction>& actions) {
  std::vector<T> out;
  for (const auto& a : actions)
    if (auto* p = std::get_if<T>(&a)) out.push_back(*p);
  return out;
}

// Runs the window on this thread while `script` drives it; returns the script's failure.
std::string run_meeting_window(const std::function<void(Driver&, std::string&)>& script) {
  // Lives on this thread's stack and is used by the driver and the window alike, so the driver
  // must be joined before this function returns.
  Probe probe;
  // Written by the driving thread without a lock. That works because it is read here only after
  // the join.
  std::string failure;
  std::atomic<bool> done{false};
  std::thread driver([&] {
    Driver d(probe);
    if (!d.ok()) failure = "cannot open the test X server";
    else if (!d.wait_for([&] { return probe.window.load() != 0 && probe.frames > 5; }, 20s))
      failure = "the window did not open";
    else script(d, failure);
    // Set however the script ended. Otherwise run_window would not return and the test would hang.
    probe.close.store(true);
  });
  main::WindowOptions options;
  options.width = 900;
  options.height = 640;
  auto err = main::run_window(options, {}, [&](ImGuiContext* context) -> std::unique_ptr<main::WindowApp> {
    widgets::install_style(context);
    return std::make_unique<MeetApp>(probe);
  });
  done.store(true);
  probe.close.store(true);
  driver.join();
  // An error from the window itself comes first, because a script that had no window to drive
  // fails as a mere consequence.
  if (err) return *err;
  return failure;
}

class MeetWindowX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    // A fatal failure in SetUp keeps the test body from running, so no window is tried without a
    // display.
    ASSERT_TRUE(display && *display) << "this test needs the test X server (source scripts/test-env.sh)";
    // The variables are set before a window exists: settings go to this test's own directory, and
    // the graphics library has to find its software setting when it starts.
    setenv("VN_CONFIG", dir_.path.c_str(), 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    i18n::set_language(i18n::kGerman);
  }
  testsupport::TempDir dir_{"od-meetwin-x11"};
};

TEST_F(MeetWindowX11, PicturesCardsAndChat) {
  auto failure = run_meeting_window([](Driver& d, std::string& fail) {
    d.edit([](mw::MeetView&, mw::MeetWindowState& s) {
      s.side_bar_open = true;
      s.side_bar_tab = mw::SidebarTab::People;
    });
    const auto pic = d.picture();
    const auto lay = d.drawn();  // nothing changes between these frames
    // The script reports through a string and stops at its first failure; the cast lets one line
    // set the text and return from a void function.
    if (pic.width == 0) return void(fail = "no picture of the window");
    // Side bar at its width, in the panel colour; the centre in the window colour.
    const auto c = mw::current_colors();
    if (!lay.side_bar || lay.side_bar->w() != 340) return void(fail = "side bar not 340 wide");
    const Rgb panel{c.panel[0], c.panel[1], c.panel[2]}, back{c.window_bg[0], c.window_bg[1], c.window_bg[2]};
    // Samples 4 above the bottom and 4 to each side of the border, so a side bar drawn a little
    // too wide or too narrow shows as a wrong colour.
    const float y = lay.side_bar->y1 - 4;
    if (!near(pixel(pic, lay.side_bar->x0 + 4, y), panel, 3))
      return void(fail = "side bar colour " + show(pixel(pic, lay.side_bar->x0 + 4, y)));
    if (!near(pixel(pic, lay.side_bar->x0 - 4, y), back, 3))
      return void(fail = "centre colour " + show(pixel(pic, lay.side_bar->x0 - 4, y)));
    // Each tile's picture where the layout put it; the own camera mirrored.
    struct Want {
      uint64_t id;
      Rgb left, right;
    };
    // Colours as they must appear on screen. Those of tile 1 are swapped against the stored
    // picture, while those of 2 and 3 are in stored order, so mirroring the wrong tile fails too.
    const Want wants[] = {{1, {200, 0, 200}, {0, 200, 0}}, {2, {220, 0, 0}, {0, 0, 220}}, {3, {230, 230, 230}, {90, 60, 30}}};
    if (lay.tiles.size() != 3) return void(fail = "tiles drawn: " + std::to_string(lay.tiles.size()));
    for (const Want& w : wants) {
      const mw::DrawnTile* t = nullptr;
      for (const auto& dt : lay.tiles)
        if (dt.id == w.id) t = &dt;
      if (!t || !t->image) return void(fail = "no picture for tile " + std::to_string(w.id));
      const float cy = (t->image->y0 + t->image->y1) / 2 - 8;
      // A quarter and three quarters across are the middles of the two halves: in a picture 200
      // wide, 50 and 150 from its left edge. This stays clear of the seam, where the colours
      // blend.
      const Rgb l = pixel(pic, t->image->x0 + t->image->w() * 0.25f, cy);
      const Rgb r = pixel(pic, t->image->x0 + t->image->w() * 0.75f, cy);
      if (!near(l, w.left) || !near(r, w.right))
        return void(fail = "tile " + std::to_string(w.id) + " shows " + show(l) + " / " + show(r));
    }
    // A card's "Stumm" yields its action.
    d.forget_actions();
    // The first such button must belong to participant 2, which the check of the number below
    // confirms.
    auto stumm = d.button("stumm", 0);
    if (!stumm) return void(fail = "no Stumm button");
    d.click(*stumm);
    if (!d.wait_actions([](const auto& acts) {
          auto mute = of_kind<mw::act::MuteParticipant>(acts);
          return mute.size() == 1 && mute[0].number == 2;
        }))
      return void(fail = "Stumm gave no MuteParticipant for 2");
    // Typing and Enter in the chat send the text and keep the keyboard in the field.
    d.edit([](mw::MeetView&, mw::MeetWindowState& s) { s.side_bar_tab = mw::SidebarTab::Chat; });
    // The text field is recorded in the same list as the buttons, so it is found and clicked in
    // the same way.
    auto field = d.button("chat_draft");
    if (!field) return void(fail = "no chat field");
    d.click(*field);
    if (!d.wait_for([&] { return d.typing_in_field_unlocked(); })) return void(fail = "the chat field took no keyboard");
    d.type("hallo");
    d.key(XK_Return);
    if (!d.wait_actions([](const auto& acts) {
          auto sent = of_kind<mw::act::SendChat>(acts);
          return sent.size() == 1 && sent[0].text == "hallo";
        }))
      return void(fail = "no SendChat with the typed text");
    // The field takes the keyboard back by itself after the send.
    if (!d.wait_for([&] { return d.typing_in_field_unlocked(); })) return void(fail = "the field lost the keyboard");
    d.type("x");
    // The draft must be exactly "x", which also shows that the sent text was cleared from the
    // field.
    if (!d.wait_for([&] { return d.draft_unlocked() == "x"; }, 8s)) return void(fail = "the field lost the keyboard");
  });
  EXPECT_TRUE(failure.empty()) << failure;
}

TEST_F(MeetWindowX11, ControlModeTakesClicksAndKeysAndAFocusChangeReleases) {
  auto failure = run_meeting_window([](Driver& d, std::string& fail) {
    d.edit([](mw::MeetView& v, mw::MeetWindowState& s) {
      v.shares = {{2, "Berta Beispiel"}};
      v.control = mw::ControlTarget{"Berta Beispiel", "", 2, true};
      s.full_size = true;
      // The chat is open on purpose: if typing leaked past the control mode, this is where it
      // would show.
      s.side_bar_open = true;
      s.side_bar_tab = mw::SidebarTab::Chat;
    });
    auto lay = d.drawn();
    if (lay.tiles.size() != 1 || !lay.tiles[0].image) return void(fail = "no controlled picture");
    const mw::Rect pic = *lay.tiles[0].image;
    // The X server sends key events to the window with the focus, so without this the typing might
    // go elsewhere.
    d.focus_meeting();
    d.forget_actions();
    d.click(pic);
    d.type("a");
    bool button_down = false, key_a = false;
    d.wait_actions([&](const auto& acts) {
      for (const auto& a : of_kind<mw::act::ControlInput>(acts))
        for (const auto& e : a.events) {
          auto j = nlohmann::json::parse(e);
          // Only ever switched on, since wait_actions shows the same actions again in each round
          // and the press and the key may come in separate ones.
          button_down |= j["t"] == "MouseButton" && j["down"] == true;
          key_a |= j["t"] == "Key" && j["code"] == 97;
        }
      return button_down && key_a;
    });
    if (!button_down) return void(fail = "the click sent no MouseButton");
    if (!key_a) return void(fail = "typing sent no Key 97");
    if (!d.draft_locked().empty()) return void(fail = "the chat field got the typing");
    // Hold the button in the picture, then another window takes the focus.
    d.move((pic.x0 + pic.x1) / 2, (pic.y0 + pic.y1) / 2);
    d.press(true);
    // Forgotten only after the press, so what is gathered from here on belongs to the held button
    // and the loss of focus.
    d.forget_actions();
    d.raise_other();
    bool released_together = false;
    d.wait_actions([&](const auto& acts) {
      for (const auto& a : of_kind<mw::act::ControlInput>(acts)) {
        // Started afresh for each action: the release and the Special event must be in the same
        // ControlInput, which is one frame's batch. Spread over two actions they do not count.
        bool up = false, six = false;
        for (const auto& e : a.events) {
          auto j = nlohmann::json::parse(e);
          up |= j["t"] == "MouseButton" && j["down"] == false;
          six |= j["t"] == "Special" && j["code"] == 6;
        }
        released_together |= up && six;
      }
      return released_together;
    });
    // Let go on the server before the result is judged, so a failure does not leave the button
    // held down for whatever runs next on this display.
    d.press(false);
    if (!released_together) return void(fail = "the focus change did not release the button in one frame");
  });
  EXPECT_TRUE(failure.empty()) << failure;
}

}  // namespace
