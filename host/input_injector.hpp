// Remote input injection: a controller's session messages become input on this
// PC. Absolute positions come as 1/10000 of the shown monitor; every key and
// button a controller presses is remembered so it can be released when control
// ends, and a release of something it did not press is never sent.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/clipboard_sync.hpp"
#include "host/input_backend.hpp"
#include "host/screen_rect.hpp"
#include "proto/msg.hpp"

namespace hostside {

struct PointerWatch;

struct HeldKey {
  uint16_t vk = 0;
  bool extended = false;
  bool operator==(const HeldKey&) const = default;
};

// The input state of one controlling session; owned by the thread that injects.
class InputInjector {
 public:
  InputInjector(InputBackend& backend, PointerWatch* watch) : backend(&backend), watch(watch) {}
  ~InputInjector();  // ends the pointer session; does not release held keys
  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;

  std::vector<HeldKey> held_keys;  // press order
  std::set<uint8_t> held_buttons;
  uint32_t corrections_logged = 0;
  InputBackend* backend;
  PointerWatch* watch;
};

// The pixel on the virtual desktop for a position in 1/10000 of the monitor.
Point target_pixel(int32_t x, int32_t y, const ScreenRect& rect);

// Executes one message; a status text only for Special.
std::optional<std::string> inject_input(InputInjector& inj, ClipboardSync& clipboard, const proto::Msg& msg,
                                        const ScreenRect& rect, bool clipboard_allowed);
// The key steps for a Key, KeyVk or Special message (held keys updated, nothing sent).
std::optional<std::vector<KeyStep>> inject_named_key(InputInjector& inj, const proto::Msg& msg);
std::vector<KeyStep> track_key(InputInjector& inj, uint16_t vk, bool extended, bool down);
void release_held_keys(InputInjector& inj);
// Nothing runs beside an injector here (no remote-desktop pointer echo on X).
inline void stop_input_helper(InputInjector&) {}

// The named keys of Key messages: (virtual key, extended) for a code.
std::optional<HeldKey> named_key(uint32_t code);

}  // namespace hostside
