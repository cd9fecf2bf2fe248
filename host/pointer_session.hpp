// The process-wide pointer watch: while anyone injects input it keeps a picture
// of the pointer situation in the log and, on a PC without a mouse, switches
// Mouse Keys on for the session and restores the user's settings at the end
// (also after a crash, through a small restore file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "platform/x11_mousekeys.hpp"

namespace hostside {

class InputBackend;
class InputInjector;

using MouseKeysSettings = platform::MouseKeysSettings;

struct PointerFacts {
  std::optional<uint16_t> protocol;  // 0 console, 2 remote desktop
  int32_t buttons = -1;
  int32_t raw_mice = -1;
  int32_t cursor_flags = -1;  // bit 0 showing, bit 1 suppressed
  uint32_t os_build = 0;
  bool mouse_present = false;
  bool remote_session = false;
};

// What the watch asks of the system; a fake in tests.
class PointerPlatform {
 public:
  virtual ~PointerPlatform() = default;
  virtual std::optional<MouseKeysSettings> get_mouse_keys() = 0;
  virtual bool set_mouse_keys(const MouseKeysSettings& s) = 0;
  virtual PointerFacts facts() = 0;
  virtual std::vector<std::string> process_names() = 0;
};

std::unique_ptr<PointerPlatform> system_pointer_platform();

struct PointerSnapshot {
  std::vector<std::string> remote_tools;
  std::optional<uint16_t> protocol;
  int32_t buttons = -1;
  int32_t raw_mice = -1;
  int32_t cursor_flags = -1;
  int32_t mouse_keys_flags = -1;
  uint32_t os_build = 0;
  bool mouse_present = false;
  bool remote_session = false;
};

// The parts of a snapshot whose change is worth a log line.
struct PointerKey {
  bool mouse_present = false;
  int32_t cursor = -1;
  bool mouse_keys = false;
  bool remote_session = false;
  std::optional<uint16_t> protocol;
  std::vector<std::string> remote_tools;
  bool operator==(const PointerKey&) const = default;
};
PointerKey pointer_key(const PointerSnapshot& s);

struct PointerWatch {
  std::mutex mu;
  uint32_t users = 0;
  bool mouse_keys_on = false;
  MouseKeysSettings saved_mouse_keys;
  std::optional<base::Clock::time_point> last_check;
  std::vector<std::string> remote_tools;
  std::optional<base::Clock::time_point> tools_refreshed;
  std::optional<PointerKey> last_logged;
  uint32_t change_lines = 0;

  // Set up once by the owner; tests use their own watch.
  std::shared_ptr<PointerPlatform> platform;
  std::shared_ptr<base::Clock> clock;
  std::filesystem::path restore_path;
};

// The process's own watch on the system (created on first use).
PointerWatch& process_pointer_watch();

std::filesystem::path mousekeys_restore_path();

// Registers a user and returns a new, empty injector sending to `backend`.
std::unique_ptr<InputInjector> begin_pointer_session(InputBackend& backend, PointerWatch& watch);
std::unique_ptr<InputInjector> begin_pointer_session(InputBackend& backend);
void end_pointer_session(PointerWatch& watch);
void watch_pointer(PointerWatch& watch);

// With watch.mu held:
PointerSnapshot probe_pointer(PointerWatch& watch, std::string_view label, bool force);
void refresh_remote_tools(PointerWatch& watch);
void switch_on_mouse_keys(PointerWatch& watch, std::string_view reason);

std::string describe_pointer(const PointerSnapshot& s);
// The lower-case name when a process name is another remote-control tool.
std::optional<std::string> find_other_remote_tool(std::string_view process_name);

// No per-monitor scaling on X: coordinates are always physical pixels.
inline void ensure_per_monitor_dpi() {}

}  // namespace hostside
