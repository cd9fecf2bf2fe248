// Input, clipboard, local-input and display-mode layers against the real X server
// of the test environment; the test is the other X client.
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "host/system_input.hpp"
#include "tests/support/x11_clipboard_owner.hpp"
#include "host/display_modes.hpp"
#include "host/input_gate.hpp"
#include "host/local_input_watch.hpp"
#include "platform/x11_local_input.hpp"
#include "platform/x11_mousekeys.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#undef Status  // Xlib macro; ours is base::Status

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>


namespace hosttest {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Opens a connection of the test's own, apart from those of the layers under test. The caller
// closes it; null means no DISPLAY or no server.
Display* open_test_display() {
  const char* name = std::getenv("DISPLAY");
  if (!name) return nullptr;
  return XOpenDisplay(name);
}

// Waits for an event the predicate accepts, up to two seconds.
bool wait_event(Display* d, XEvent& out, const std::function<bool(XEvent&)>& want) {
  auto end = steady::now() + 2s;
  while (steady::now() < end) {
    // XPending comes before the poll because events may already sit in Xlib's queue, where the
    // socket no longer shows them. Events the predicate turns down are consumed, so a later wait
    // cannot find them.
    while (XPending(d) > 0) {
      XNextEvent(d, &out);
      // Typing a character outside the layout changes the keyboard mapping; without the refresh
      // Xlib would translate the next key with its old table.
      if (out.type == MappingNotify) XRefreshKeyboardMapping(&out.xmapping);
      if (want(out)) return true;
    }
    // The short timeout brings the loop back to its deadline even if the server stays silent.
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, 20);
  }
  return false;
}

bool wait_until(const std::function<bool()>& cond) {
  auto end = steady::now() + 2s;
  while (steady::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look, in case the condition came true during the final sleep.
  return cond();
}

class X11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    d = open_test_display();
    // A fatal assertion leaves only this function, which is why the derived SetUp asks
    // HasFatalFailure before it goes on.
    ASSERT_NE(d, nullptr) << "no X display: DISPLAY must name the test Xvfb";
  }
  void TearDown() override {
    if (d) XCloseDisplay(d);
  }
  Display* d = nullptr;
};

// Adds the real input backend and an injector built on it. Tests send protocol messages through
// the injector and watch the effect over their own connection d.
class X11InputTest : public X11Test {
 protected:
  void SetUp() override {
    X11Test::SetUp();
    if (HasFatalFailure()) return;
    auto b = open_system_input();
    ASSERT_TRUE(b) << b.error().text();
    backend = std::move(*b);
    inj = begin_pointer_session(*backend, tw.watch);
    rect = backend->virtual_desktop();
  }
  void TearDown() override {
    // The injector was made from *backend, so it goes first, and the display the test listens on
    // goes last.
    inj.reset();
    backend.reset();
    X11Test::TearDown();
  }
  void send(const proto::Msg& m) { inject_input(*inj, clip, m, rect, false); }

  // A focused window that receives key and button events.
  Window make_window() {
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 100, 100, 300, 200, 0, 0, 0);
    XSelectInput(d, w, KeyPressMask | KeyReleaseMask | ButtonPressMask | StructureNotifyMask);
    XMapRaised(d, w);
    XEvent ev;
    // X refuses the focus to a window that is not viewable yet, so the map event has to arrive
    // first.
    EXPECT_TRUE(wait_event(d, ev, [&](XEvent& e) { return e.type == MapNotify && e.xmap.window == w; }));
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    // Keys are injected over another connection. The sync makes sure the server has handled the
    // focus change before they come.
    XSync(d, False);
    return w;
  }
  // Returns the keysym of the next press in w that is not a modifier, or NoSymbol after the
  // timeout; state is written only on success. Presses are taken in order, so one the test does
  // not expect shows up in the following call.
  KeySym next_key(Window w, unsigned* state = nullptr) {
    XEvent ev;
    auto is_key = [&](XEvent& e) {
      if (e.type != KeyPress || e.xkey.window != w) return false;
      // Typing 'A' presses Shift first, and that press must not be taken for the character.
      return !IsModifierKey(XLookupKeysym(&e.xkey, 0));
    };
    if (!wait_event(d, ev, is_key)) return NoSymbol;
    if (state) *state = ev.xkey.state;
    char buf[16];
    KeySym ks = NoSymbol;
    // Unlike the lookup at index 0 above, this one applies the modifiers, so Shift with the A key
    // yields XK_A.
    XLookupString(&ev.xkey, buf, sizeof buf, &ks, nullptr);
    return ks;
  }

  TestWatch tw;
  std::unique_ptr<InputBackend> backend;
  // Declared after backend, so that it is also destroyed before it if TearDown does not reset
  // them.
  std::unique_ptr<InputInjector> inj;
  ClipboardSync clip;
  ScreenRect rect;
};

TEST_F(X11InputTest, MovesThePointer) {
  send(proto::MouseMove{5000, 5000});
  Window r, c;
  int rx, ry, wx, wy;
  unsigned m;
  ASSERT_TRUE(XQueryPointer(d, DefaultRootWindow(d), &r, &c, &rx, &ry, &wx, &wy, &m));
  // Positions run from 0 to 10000 over the desktop, and adding 5000 rounds to the nearest pixel:
  // at a width of 1000, (5000 * 999 + 5000) / 10000 = 500.
  EXPECT_EQ(rx, static_cast<int>((5000 * (rect.w - 1) + 5000) / 10000));
  EXPECT_EQ(ry, static_cast<int>((5000 * (rect.h - 1) + 5000) / 10000));
  // Values beyond the range stop at the desktop's edge.
  send(proto::MouseMove{20000, -20000});
  XQueryPointer(d, DefaultRootWindow(d), &r, &c, &rx, &ry, &wx, &wy, &m);
  EXPECT_EQ(rx, static_cast<int>(rect.w) - 1);
  EXPECT_EQ(ry, 0);
  // Starting from the left edge makes the relative move easy to read: 0 + 25 = 25 across, and 10
  // pixels up from the middle.
  send(proto::MouseMove{0, 5000});
  send(proto::MouseDelta{25, -10});
  backend->cursor();  // syncs
  int bx = rx, by = ry;
  XQueryPointer(d, DefaultRootWindow(d), &r, &c, &bx, &by, &wx, &wy, &m);
  EXPECT_EQ(bx, 25);
  EXPECT_EQ(by, static_cast<int>((5000 * (rect.h - 1) + 5000) / 10000) - 10);
}

TEST_F(X11InputTest, TypesKeysAndCharactersIntoAWindow) {
  Window w = make_window();
  send(proto::KeyVk{65, false, true});
  send(proto::KeyVk{65, false, false});
  // A bare key code types the unshifted letter, while the character 'A' below must bring its own
  // Shift.
  EXPECT_EQ(next_key(w), XK_a);
  unsigned state = 0;
  send(proto::Key{'A', false, true});
  EXPECT_EQ(next_key(w, &state), XK_A);
  EXPECT_TRUE(state & ShiftMask);
  send(proto::Key{13, false, true});  // not a character: nothing
  send(proto::Key{2, true, true});    // Enter
  send(proto::Key{2, true, false});
  // A stray press from code 13 would be ahead in the queue and make this or the F1 check fail.
  EXPECT_EQ(next_key(w), XK_Return);
  send(proto::KeyVk{0x70, false, true});  // F1
  send(proto::KeyVk{0x70, false, false});
  EXPECT_EQ(next_key(w), XK_F1);
  XDestroyWindow(d, w);
}

TEST_F(X11InputTest, CharactersOutsideTheLayoutGoThroughASpareKeycode) {
  Window w = make_window();
  for (char32_t cp : {char32_t{0x4E2D}, char32_t{0x1F600}, char32_t{0xE9}}) {
    send(proto::Key{static_cast<uint32_t>(cp), false, true});
    XEvent ev;
    ASSERT_TRUE(wait_event(d, ev, [&](XEvent& e) { return e.type == KeyPress && e.xkey.window == w; }));
    int per = 0;
    // Asks the server what the pressed keycode means at this moment, since a spare keycode has its
    // keysym only on loan.
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(ev.xkey.keycode), 1, &per);
    ASSERT_NE(syms, nullptr);
    KeySym ks = syms[0];
    XFree(syms);
    // Latin-1 characters are their own keysym; others add 0x01000000, so 0x4E2D becomes
    // 0x01004E2D.
    KeySym want = cp <= 0xff ? cp : (0x01000000 | cp);
    EXPECT_EQ(ks, want) << std::hex << static_cast<uint32_t>(cp);
  }
  // Closing the input connection gives the spare keycodes back.
  int min_kc = 0, max_kc = 0;
  XDisplayKeycodes(d, &min_kc, &max_kc);
  // The mapping belongs to the server and outlives a connection, so the backend has to undo its
  // changes itself on the way out.
  inj.reset();
  backend.reset();
  XSync(d, False);
  int per = 0;
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
  ASSERT_NE(map, nullptr);
  // The table holds per keysyms for each keycode: keycodes 8 to 255 with 7 each would make 248 * 7
  // = 1736 entries.
  for (int i = 0; i < (max_kc - min_kc + 1) * per; ++i) {
    EXPECT_NE(map[i], static_cast<KeySym>(0x01004E2D));
    EXPECT_NE(map[i], static_cast<KeySym>(0x0101F600));
  }
  XFree(map);
  XDestroyWindow(d, w);
}

TEST_F(X11InputTest, ClicksAndWheelReachTheWindow) {
  Window w = make_window();
  // The window sits at 100,100 300x200 on the root.
  send(proto::MouseMove{static_cast<int32_t>(200 * 10000 / (rect.w - 1)), static_cast<int32_t>(200 * 10000 / (rect.h - 1))});
  // The move above turns pixel 200 into protocol units: at a width of 1000 that is 200 * 10000 /
  // 999 = 2002, which rounds back to 200. The point lies inside the window, so the click is
  // delivered there.
  send(proto::MouseButton{0, true});
  send(proto::MouseButton{0, false});
  XEvent ev;
  ASSERT_TRUE(wait_event(d, ev, [&](XEvent& e) { return e.type == ButtonPress && e.xbutton.window == w; }));
  EXPECT_EQ(ev.xbutton.button, 1u);
  send(proto::Wheel{-1});
  ASSERT_TRUE(wait_event(d, ev, [&](XEvent& e) { return e.type == ButtonPress && e.xbutton.window == w; }));
  // X reports the wheel as buttons; a step down is a press of button 5.
  EXPECT_EQ(ev.xbutton.button, 5u);
  XDestroyWindow(d, w);
}

TEST_F(X11InputTest, InjectedInputIsNeverLocalInput) {
  HostBarFlags bar;
  auto watch = LocalInputWatch::start(bar, tw.clock);
  ASSERT_TRUE(watch) << watch.error().text();
  // Input sent before the watch listens would go uncounted, and the wait for injected events below
  // would run out.
  ASSERT_TRUE(wait_until([&] { return (*watch)->ready(); }));
  XSync(d, False);
  send(proto::MouseMove{100, 100});
  send(proto::KeyVk{16, false, true});
  send(proto::KeyVk{16, false, false});
  // Waits until injected events have been seen. Without this, a local count of zero would also
  // hold if nothing had arrived yet.
  ASSERT_TRUE(wait_until([&] { return (*watch)->injected_events() >= 2; }));
  EXPECT_EQ((*watch)->local_events(), 0u);
  EXPECT_EQ(bar.last_local_input.load(), 0u);
  EXPECT_TRUE(platform::is_xtest_device_name("Virtual core XTEST pointer"));
  EXPECT_FALSE(platform::is_xtest_device_name("Logitech USB Optical Mouse"));
}

// Asks the CLIPBOARD owner for UTF8_STRING as a requesting client.
std::optional<std::string> request_clipboard(Display* d) {
  // The window is never mapped; it only gives the selection owner a place to put the answer.
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom prop = XInternAtom(d, "TEST_CLIP", False);
  XConvertSelection(d, clipboard, utf8, prop, w, CurrentTime);
  XEvent ev;
  std::optional<std::string> out;
  // A property of None is the owner's refusal. That and a timeout both end in an empty optional.
  if (wait_event(d, ev, [&](XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == w; }) &&
      ev.xselection.property != None) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so 1 << 20 allows up to 4 MiB. True deletes the property
    // once it has been read to its end.
    XGetWindowProperty(d, w, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format, &n, &after, &data);
    if (data) {
      out = std::string(reinterpret_cast<char*>(data), n);
      XFree(data);
    }
  }
  XDestroyWindow(d, w);
  return out;
}

TEST_F(X11Test, ClipboardTextGoesBothWays) {
  auto access = open_system_clipboard();
  ASSERT_TRUE(access) << access.error().text();
  base::ManualClock clock;
  ClipboardSync sync = make_clipboard_sync(access->get(), clock.now());

  const std::string outside = "von au\xc3\x9f" "en \xe2\x9c\x93";
  // Read before the owner exists, so that the change it causes cannot be missed.
  uint32_t seq0 = (*access)->sequence();
  {
    TestOwner owner(outside);
    ASSERT_TRUE(wait_until([&] { return (*access)->sequence() != seq0; }));
    EXPECT_EQ(poll_clipboard(sync, clock.now()), outside);
    // This clock stands still unless the test moves it, and the clipboard's pace is measured on
    // it. The second poll finds the same text and offers nothing.
    clock.advance(150ms);
    EXPECT_EQ(poll_clipboard(sync, clock.now()), std::nullopt);
  }

  const std::string inside = "vom Betrachter\nzweite Zeile";
  apply_clipboard_text(sync, inside);
  // This thread is busy waiting for the answer, so the clipboard access has to serve the request
  // in the background.
  EXPECT_EQ(request_clipboard(d), inside);
  // Our own write comes back through the change counter but is not offered again.
  clock.advance(150ms);
  EXPECT_EQ(poll_clipboard(sync, clock.now()), std::nullopt);

  // The largest text goes both ways whole; a larger one is refused without harm.
  const std::string big(kClipboardMax, 'b');
  apply_clipboard_text(sync, big);
  EXPECT_EQ(request_clipboard(d).value_or("").size(), big.size());
  {
    std::string big_outside(kClipboardMax, 'o');
    uint32_t s1 = (*access)->sequence();
    TestOwner owner(big_outside);
    ASSERT_TRUE(wait_until([&] { return (*access)->sequence() != s1; }));
    clock.advance(150ms);
    // A missing text counts as length 0 here, which keeps a failure message short instead of
    // printing the whole text.
    EXPECT_EQ(poll_clipboard(sync, clock.now()).value_or("").size(), big_outside.size());
  }
  {
    uint32_t s2 = (*access)->sequence();
    // The owner does take the selection, so the sequence moves; only the reading is refused, and
    // the sync remembers that in too_big_reported.
    TestOwner owner(std::string(kClipboardMax + 5000, 't'));
    ASSERT_TRUE(wait_until([&] { return (*access)->sequence() != s2; }));
    clock.advance(150ms);
    EXPECT_EQ(poll_clipboard(sync, clock.now()), std::nullopt);
    EXPECT_TRUE(sync.too_big_reported);
  }
}

TEST_F(X11Test, ClipboardTextsInChunksAreReadWholeOrRefused) {
  auto access = open_system_clipboard();
  ASSERT_TRUE(access) << access.error().text();
  base::ManualClock clock;
  ClipboardSync sync = make_clipboard_sync(access->get(), clock.now());
  std::string text;
  // Running numbers make each stretch of the text different, so a lost, repeated or swapped chunk
  // changes the result. A run of one letter would only show a wrong length.
  for (int i = 0; text.size() < 200000; ++i) text += std::to_string(i) + " ";
  {
    uint32_t s0 = (*access)->sequence();
    TestOwner owner(text, true);
    ASSERT_TRUE(wait_until([&] { return (*access)->sequence() != s0; }));
    EXPECT_EQ(poll_clipboard(sync, clock.now()), text);
  }
  {
    uint32_t s1 = (*access)->sequence();
    // One byte past the limit is enough for a refusal.
    TestOwner owner(std::string(kClipboardMax + 1, 'i'), true);
    ASSERT_TRUE(wait_until([&] { return (*access)->sequence() != s1; }));
    clock.advance(150ms);
    EXPECT_EQ(poll_clipboard(sync, clock.now()), std::nullopt);
    EXPECT_TRUE(sync.too_big_reported);
  }
}

// The whole input path on the server: the session's gate with the system's
// input and clipboard; the host's clipboard from before the session is offered.
TEST_F(X11Test, TheGateDrivesTheServerAndOffersTheClipboardOfTheStart) {
  auto input = open_system_input();
  ASSERT_TRUE(input) << input.error().text();
  auto clip = open_system_clipboard();
  ASSERT_TRUE(clip) << clip.error().text();
  TestWatch tw;
  HostBarFlags bar;
  ControllerSlot slot;
  std::vector<proto::Msg> sent;
  // The text must be on the clipboard before the gate is built, or the test would not cover what
  // was copied before the session.
  uint32_t s0 = (*clip)->sequence();
  TestOwner owner("vor der Sitzung kopiert");
  ASSERT_TRUE(wait_until([&] { return (*clip)->sequence() != s0; }));

  auto [tx, rx] = base::channel<proto::Msg>();
  InputGateArgs a;
  a.input = std::move(rx);
  a.send = [&](const proto::Msg& m) {
    sent.push_back(m);
    return true;
  };
  // With this 1000x1000 area the move to 5000, 2000 lands on 500, 200: (2000 * 999 + 5000) / 10000
  // = 200.
  a.capture_rect = [] { return ScreenRect{0, 0, 1000, 1000}; };
  a.session_stop = std::make_shared<std::atomic<bool>>(false);
  a.clipboard_allowed = true;
  a.clipboard_sync = [] { return true; };
  // The gate gets plain pointers to the backend, clipboard, bar, slot and watch. They are declared
  // before it and so outlive it.
  a.backend = input->get();
  a.clipboard = clip->get();
  a.bar = &bar;
  a.slot = &slot;
  a.watch = &tw.watch;
  a.clock = tw.clock;
  InputGateLoop gate(std::move(a));
  tx.send(proto::MouseMove{5000, 2000});
  // With no time to wait, a single turn both handles the queued move and offers the clipboard.
  ASSERT_TRUE(gate.cycle(0ns));
  Window r, c;
  int rx_, ry_, wx, wy;
  unsigned m;
  XQueryPointer(d, DefaultRootWindow(d), &r, &c, &rx_, &ry_, &wx, &wy, &m);
  EXPECT_EQ(rx_, 500);
  EXPECT_EQ(ry_, 200);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], proto::Msg(proto::Clipboard{"vor der Sitzung kopiert"}));
  // A text from the viewer lands in the server's CLIPBOARD.
  tx.send(proto::Clipboard{"vom Betrachter"});
  ASSERT_TRUE(gate.cycle(0ns));
  EXPECT_EQ(request_clipboard(d), "vom Betrachter");
  // A text copied on the host meanwhile wakes the gate through the server's selection
  // event: its turn was long, and it was not the clock that ended it.
  const auto t0 = std::chrono::steady_clock::now();
  TestOwner later("in der Sitzung kopiert");
  // Several turns are allowed, since a turn may end before the new text is offered. The real clock
  // bounds the loop, as the manual one moves on each round.
  while (sent.size() < 2 && std::chrono::steady_clock::now() - t0 < 60s) {
    tw.clock->advance(150ms);  // the clipboard's pace is not what this waits for
    ASSERT_TRUE(gate.cycle(60s));
  }
  // A full wait lasts 60 s, so finishing in under 30 s shows that the clipboard change ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "woken by the change, not by the end of the wait";
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], proto::Msg(proto::Clipboard{"in der Sitzung kopiert"}));
  gate.finish();
}

TEST_F(X11Test, ResolutionChangeWithTheModesTheServerOffers) {
  auto& access = system_display_access();
  auto outputs = access.attached();
  ASSERT_TRUE(outputs) << outputs.error().text();
  ASSERT_FALSE(outputs->empty());
  const platform::ModeSize start = (*outputs)[0].current;
  auto modes = display_modes(access, 0);
  ASSERT_FALSE(modes.empty());
  EXPECT_NE(std::find(modes.begin(), modes.end(), DisplayMode{start.w, start.h}), modes.end());

  PriorModes prior;
  // Setting the mode that is already active stores nothing to restore.
  ASSERT_TRUE(set_resolution(access, prior, 0, start.w, start.h));
  EXPECT_FALSE(prior.peek(0));

  // A mode the server does not offer is refused, and the start mode is kept for the restore.
  auto r = set_resolution(access, prior, 0, 1234, 567);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Windows lehnt 1234x567 ab (Code -2)");
  EXPECT_EQ(prior.peek(0), (DisplayMode{start.w, start.h}));

  // Every other offered mode is set for real, then the start mode comes back.
  for (const auto& m : modes) {
    if (m == DisplayMode{start.w, start.h}) continue;
    ASSERT_TRUE(set_resolution(access, prior, 0, m.first, m.second));
    EXPECT_EQ(access.attached().value()[0].current, (platform::ModeSize{m.first, m.second}));
  }
  // The prior mode is kept from the first change on: after the whole series of modes the restore
  // still leads to the start mode, and it clears the entry.
  ASSERT_TRUE(restore_display_mode(access, prior, 0));
  EXPECT_EQ(access.attached().value()[0].current, start);
  EXPECT_FALSE(prior.peek(0));

  // Indexes count from zero but the message counts from one: with one output, index 1 reads
  // "Monitor 2 nicht gefunden (1 angeschlossen)".
  auto missing = set_resolution(access, prior, outputs->size(), 800, 600);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "Monitor " + std::to_string(outputs->size() + 1) + " nicht gefunden (" + std::to_string(outputs->size()) +
                " angeschlossen)");
}

TEST_F(X11Test, MouseKeysForASessionWithoutAMouse) {
  auto devices = platform::x11_pointer_devices();
  // The state before the session decides which branch applies below and is what must be back at
  // the end.
  auto before = platform::x11_get_mouse_keys();
  ASSERT_TRUE(before.has_value());
  PointerWatch watch;
  watch.platform = system_pointer_platform();
  watch.clock = std::make_shared<base::ManualClock>();
  char tmpl[] = "/tmp/ondara-mk.XXXXXX";
  // mkdtemp fills in the X characters of tmpl in place, which is why tmpl is a writable array.
  watch.restore_path = std::filesystem::path(mkdtemp(tmpl)) / "ondara-mousekeys.txt";
  FakeInput input;
  {
    // The session lasts as long as inj; leaving the block ends it and puts mouse keys back.
    auto inj = begin_pointer_session(input, watch);
    auto during = platform::x11_get_mouse_keys();
    ASSERT_TRUE(during.has_value());
    // Bit 0 of the flags is the on switch. It is turned on only if the display has no real mouse
    // and it was off; otherwise the whole state must stay untouched.
    if (devices.real_mice == 0 && !(before->flags & 1)) {
      EXPECT_TRUE(during->flags & 1);  // switched on: no mouse on this display
      EXPECT_TRUE(std::filesystem::exists(watch.restore_path));
    } else {
      EXPECT_EQ(*during, *before);
    }
  }
  EXPECT_EQ(platform::x11_get_mouse_keys()->flags & 1, before->flags & 1);
  // The file marks a change still to be undone, so it must be gone once the old state is back.
  EXPECT_FALSE(std::filesystem::exists(watch.restore_path));
  std::filesystem::remove_all(watch.restore_path.parent_path());
}

}  // namespace
}  // namespace hosttest
