// Display modes of the monitor a viewer looks at, resolution changes on its
// request, and the modes to put back when the session ends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "platform/x11_modes.hpp"

namespace hostside {

using DisplayMode = std::pair<uint32_t, uint32_t>;

// The system's display settings; a fake in tests.
class DisplayAccess {
 public:
  virtual ~DisplayAccess() = default;
  // The monitors attached to the desktop, in the order of the monitor choice.
  virtual Result<std::vector<platform::AttachedOutput>> attached() = 0;
  virtual std::expected<void, platform::ModeChangeError> apply(size_t index, uint32_t w, uint32_t h) = 0;
};

DisplayAccess& system_display_access();

// Modes in effect before the first change of each monitor.
class PriorModes {
 public:
  // Keeps the first mode recorded for a monitor.
  void record(size_t index, DisplayMode mode);
  std::optional<DisplayMode> take(size_t index);
  std::optional<DisplayMode> peek(size_t index) const;

 private:
  mutable std::mutex mu_;
  std::map<size_t, DisplayMode> modes_;
};

PriorModes& process_prior_modes();

Result<std::string> display_device_name(DisplayAccess& d, size_t index);
// At most 24 modes, largest first; empty when the monitor is not found.
std::vector<DisplayMode> display_modes(DisplayAccess& d, size_t index);
Status set_resolution(DisplayAccess& d, PriorModes& prior, size_t index, uint32_t width, uint32_t height);
Status apply_display_mode(DisplayAccess& d, size_t index, uint32_t width, uint32_t height);
// At session end: puts back the mode recorded for the monitor, if any.
Status restore_display_mode(DisplayAccess& d, PriorModes& prior, size_t index);

// The same on the system and the process's record.
std::vector<DisplayMode> display_modes(size_t index);
Status set_resolution(size_t index, uint32_t width, uint32_t height);
Status restore_display_mode(size_t index);

}  // namespace hostside
