/*
 * Injects keyboard and pointer input into an X server through the XTEST extension. Keys are
 * resolved to a keysym and then to a keycode; a symbol the layout lacks is put on one of a few
 * empty keycodes, which are found at open and emptied again at destruction. Characters sent by
 * key_char go through these borrowed keycodes, while layout_key tells which real key and shift
 * state would type a character. Pointer calls go straight to the server and are flushed at once.
 */
#include "platform/x11_input.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "platform/vk_keysyms.hpp"
#include "platform/x11_link.hpp"

namespace platform {

struct X11Input::Impl {
  Display* d = nullptr;
  Window root = 0;
  std::vector<KeyCode> spare;          // keycodes with no symbols at open
  // A keycode stands here under one keysym at most, since remap erases the old entry first. The
  // destructor relies on this map to find the keycodes to empty.
  std::map<uint32_t, KeyCode> mapped;  // keysym -> spare keycode carrying it
  size_t next_spare = 0;

  ~Impl() {
    if (!d) return;
    // Give the spare keycodes back: the layout looks as before the session.
    for (auto& [ks, kc] : mapped) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(d, kc, 2, none, 1);
    }
    XSync(d, False);
    x11link::close(d);
  }

  // Collects up to 8 keycodes whose every level is empty. If the mapping cannot be read, the list
  // stays empty and remap then returns 0.
  void find_spare() {
    int min_kc = 0, max_kc = 0;
    XDisplayKeycodes(d, &min_kc, &max_kc);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
    if (!map) return;
    // Use keycodes from the top down, where layouts leave gaps.
    for (int kc = max_kc; kc >= min_kc && spare.size() < 8; --kc) {
      bool empty = true;
      for (int i = 0; i < per; ++i) {
        // The table is flat, with `per` symbols for each keycode. With min_kc 8 and per 7, keycode
        // 10 starts at (10 - 8) * 7 = 14.
        if (map[(kc - min_kc) * per + i] != NoSymbol) {
          empty = false;
          break;
        }
      }
      if (empty) spare.push_back(static_cast<KeyCode>(kc));
    }
    XFree(map);
  }

  // A spare keycode that carries the keysym; several characters in a row keep
  // their own keycodes so a client reading the mapping late still sees them.
  KeyCode remap(uint32_t ks) {
    if (auto it = mapped.find(ks); it != mapped.end()) return it->second;
    if (spare.empty()) return 0;
    // Spares are used in turn: with 8 of them, the ninth new keysym gets spare[0] again and its
    // former keysym is forgotten.
    KeyCode kc = spare[next_spare++ % spare.size()];
    std::erase_if(mapped, [kc](const auto& e) { return e.second == kc; });
    // Both the plain and the shifted level carry the symbol, so a held Shift does not change what
    // is typed.
    KeySym syms[2] = {ks, ks};
    XChangeKeyboardMapping(d, kc, 2, syms, 1);
    // Waits until the server has handled the new mapping, before a key event uses it.
    XSync(d, False);
    mapped[ks] = kc;
    return kc;
  }

  bool is_spare(KeyCode kc) const { return std::find(spare.begin(), spare.end(), kc) != spare.end(); }

  void key(KeyCode kc, bool down) {
    XTestFakeKeyEvent(d, kc, down ? True : False, CurrentTime);
    XFlush(d);
  }
};

X11Input::X11Input(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Input::~X11Input() = default;

Result<std::unique_ptr<X11Input>> X11Input::open(const std::string& display) {
  auto d = x11link::open(display);
  if (!d) return base::fail(std::move(d.error()).with_context("input"));
  int ev = 0, err = 0, maj = 0, min = 0;
  if (!XTestQueryExtension(*d, &ev, &err, &maj, &min)) {
    // No Impl owns the connection yet, so it is closed by hand; from make_unique on, ~Impl does
    // it.
    x11link::close(*d);
    return base::fail("input: the X server has no XTEST extension");
  }
  auto impl = std::make_unique<Impl>();
  impl->d = *d;
  impl->root = DefaultRootWindow(*d);
  impl->find_spare();
  return std::unique_ptr<X11Input>(new X11Input(std::move(impl)));
}

// Prefers the layout's own key and borrows a spare if there is none. False means that the key is
// unknown or no keycode could be had, and nothing was sent.
bool X11Input::key_vk(uint16_t vk, bool extended, bool down) {
  auto ks = vk_to_keysym(vk, extended);
  if (!ks) return false;
  KeyCode kc = XKeysymToKeycode(impl_->d, *ks);
  // A lookup that lands on a spare counts only if `mapped` says the spare carries this keysym now.
  if (kc == 0 || (impl_->is_spare(kc) && !impl_->mapped.contains(*ks))) kc = impl_->remap(*ks);
  if (kc == 0) return false;
  impl_->key(kc, down);
  return true;
}

// Skips the layout altogether, so the result does not depend on which modifiers the character
// would need. The release finds the keycode of the press through `mapped`.
bool X11Input::key_char(char32_t cp, bool down) {
  auto ks = char_to_keysym(cp);
  if (!ks) return false;
  KeyCode kc = impl_->remap(*ks);
  if (kc == 0) return false;
  impl_->key(kc, down);
  return true;
}

std::optional<LayoutKey> X11Input::layout_key(char32_t cp) {
  auto ks = char_to_keysym(cp);
  if (!ks) return std::nullopt;
  KeyCode kc = XKeysymToKeycode(impl_->d, *ks);
  // A spare keycode is our own loan and not part of the user's layout.
  if (kc == 0 || impl_->is_spare(kc)) return std::nullopt;
  KeySym l0 = XkbKeycodeToKeysym(impl_->d, kc, 0, 0);
  KeySym l1 = XkbKeycodeToKeysym(impl_->d, kc, 0, 1);
  LayoutKey out;
  if (l0 == *ks) {
    out.shift = false;
  } else if (l1 == *ks) {
    out.shift = true;
  } else {
    return std::nullopt;
  }
  // The virtual key comes from the unshifted symbol. For '!' on a US layout, l0 is '1' and l1 is
  // '!', giving the key of '1' with shift set.
  auto vk = keysym_to_vk(static_cast<uint32_t>(l0));
  // The virtual key must land on this very keycode, else the shift level lies.
  if (!vk || XKeysymToKeycode(impl_->d, l0) != kc) return std::nullopt;
  out.vk = *vk;
  return out;
}

bool X11Input::caps_lock() {
  XkbStateRec st{};
  if (XkbGetState(impl_->d, XkbUseCoreKbd, &st) != Success) return false;
  // Tests the locked modifiers, not those merely held down. A failed query reads as off.
  return (st.locked_mods & LockMask) != 0;
}

void X11Input::move_to(int32_t x, int32_t y) {
  // Screen -1 means the one the pointer is on.
  XTestFakeMotionEvent(impl_->d, -1, x, y, CurrentTime);
  XFlush(impl_->d);
}

void X11Input::move_by(int32_t dx, int32_t dy) {
  dx = std::clamp(dx, -65535, 65535);
  dy = std::clamp(dy, -65535, 65535);
  XTestFakeRelativeMotionEvent(impl_->d, dx, dy, CurrentTime);
  XFlush(impl_->d);
}

void X11Input::button(uint8_t code, bool down) {
  // X numbers the middle button 2 and the right one 3, and keeps 4 to 7 for scrolling, so codes 3
  // and 4 become 8 and 9. A code of 5 or more acts as the left button.
  static constexpr unsigned kButtons[] = {1, 3, 2, 8, 9};
  unsigned b = code < 5 ? kButtons[code] : 1;
  XTestFakeButtonEvent(impl_->d, b, down ? True : False, CurrentTime);
  XFlush(impl_->d);
}

void X11Input::wheel(int32_t lines) {
  if (lines == 0) return;
  // X has no wheel event: one step is a click of button 4 (up) or 5 (down). For -3 lines, button 5
  // is clicked three times.
  unsigned b = lines > 0 ? 4 : 5;
  // A wheel message of absurd size scrolls a page or so, not for minutes.
  int64_t n = std::min<int64_t>(lines > 0 ? int64_t{lines} : -int64_t{lines}, 50);
  for (int64_t i = 0; i < n; ++i) {
    XTestFakeButtonEvent(impl_->d, b, True, CurrentTime);
    XTestFakeButtonEvent(impl_->d, b, False, CurrentTime);
  }
  XFlush(impl_->d);
}

std::optional<PointerPos> X11Input::pointer() {
  Window r = 0, c = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  // XQueryPointer returns False when the pointer is on another screen than this root, which gives
  // nullopt.
  if (!XQueryPointer(impl_->d, impl_->root, &r, &c, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
  return PointerPos{rx, ry};
}

void X11Input::warp(int32_t x, int32_t y) {
  // With no source window the move is unconditional, and x and y count from the root's corner.
  XWarpPointer(impl_->d, None, impl_->root, 0, 0, 0, 0, x, y);
  XFlush(impl_->d);
}

DesktopRect X11Input::desktop() {
  int s = DefaultScreen(impl_->d);
  return DesktopRect{0, 0, static_cast<uint32_t>(DisplayWidth(impl_->d, s)),
                     static_cast<uint32_t>(DisplayHeight(impl_->d, s))};
}

// Returns once the server has processed everything sent before; the other calls merely flush.
void X11Input::sync() { XSync(impl_->d, False); }

// Looks up without borrowing: nullopt unless remap has put the character on a spare keycode and it
// is still there.
std::optional<uint8_t> X11Input::remapped_keycode(char32_t cp) const {
  auto ks = char_to_keysym(cp);
  if (!ks) return std::nullopt;
  auto it = impl_->mapped.find(*ks);
  if (it == impl_->mapped.end()) return std::nullopt;
  return it->second;
}

}  // namespace platform
