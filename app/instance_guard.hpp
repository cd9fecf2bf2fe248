// One window instance per user session: the window guard, the per-user guards
// of window and agent, the show request to a running instance and the wait for
// a predecessor named in VN_SUCCESSOR_OF.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "platform/named_sync.hpp"

namespace main {

inline constexpr std::string_view kUiMutexName = "Ondara-ui";
inline constexpr std::string_view kUiShowEventName = "Ondara-ui-show";
inline constexpr std::string_view kShowWindowMessage = "VantoraShowWindow";
// What the program entry prints when claim_ui_instance says another instance runs.
inline constexpr std::string_view kAlreadyRunningText = "Ondara laeuft bereits - Fenster nach vorne geholt.";

// True when this process is now the window instance (or no guard could be made
// at all); false when another instance holds it, which was then asked to show
// its window when `show_running`. Reads and removes VN_SUCCESSOR_OF.
bool claim_ui_instance(bool show_running);
// The same with the pauses between attempts taken on `clock`.
bool claim_ui_instance(bool show_running, base::Clock& clock);

struct UiMutex {
  enum class Kind { Created, Taken, Failed } kind = Kind::Failed;
  platform::NamedMutex handle;  // open only when Created
};
UiMutex create_ui_mutex();

bool ui_instance_exists();
// ui_instance_exists, or the user's window guard is held.
bool ui_running();
// Asks the running instance to show its window.
void signal_running_ui();
// "gui" or "agent": true when this process now holds the user's guard of that kind
// (or it could not be made), false when another process already holds it.
bool claim_user_instance(std::string_view kind);
// Releases the window guard so that a successor can claim it.
void close_instance_event();

// "Vantora-<kind>-<USERNAME or user>".
std::string user_instance_name(std::string_view kind);
// An unsigned 32-bit decimal with an optional leading "+"; none for anything else.
std::optional<uint32_t> parse_successor_pid(std::string_view text);

// The window registers what a show request does (it runs on the show thread, so
// it should only wake the window's own loop); requests are also counted.
void set_show_window_handler(std::function<void()> handler);
// True once for each batch of show requests since the last call.
bool take_show_request();
// A show request from inside this process (as a second start would send it).
void request_show_window();

}  // namespace main
