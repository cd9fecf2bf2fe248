// Text clipboard sync of one session end: notices new local texts cheaply and
// writes received texts without sending them straight back.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "platform/x11_clipboard.hpp"

namespace hostside {

inline constexpr size_t kClipboardMax = 262144;

using ClipReadError = platform::ClipReadError;
using ClipReadFailure = platform::ClipReadFailure;

// The local clipboard; calls may come from any thread.
class ClipboardAccess {
 public:
  virtual ~ClipboardAccess() = default;
  // Changes whenever the clipboard content changes; 0 when there is no such number.
  virtual uint32_t sequence() = 0;
  // Has `wake` called (on any thread, never blocking) after each change of the sequence;
  // false when it cannot, and the caller looks by the clock.
  virtual bool on_change(std::function<void()> wake) {
    (void)wake;
    return false;
  }
  virtual std::expected<std::string, ClipReadFailure> read_text(size_t max_bytes) = 0;
  virtual Status write_text(const std::string& text) = 0;
};

Result<std::unique_ptr<ClipboardAccess>> open_system_clipboard();

struct ClipboardSync {
  std::string last_text;
  bool has_seq = false;
  uint32_t last_seq = 0;
  base::Clock::time_point next_poll{};
  bool available = true;
  bool too_big_reported = false;
  ClipboardAccess* access = nullptr;  // not owned
};

// A record whose last text is empty: the first poll offers the current clipboard.
ClipboardSync make_clipboard_sync(ClipboardAccess* access, base::Clock::time_point now);

// A text to send to the other PC, or none.
std::optional<std::string> poll_clipboard(ClipboardSync& sync, base::Clock::time_point now);
// Writes a received text unless it is the one last synced; texts from the
// network that are too long or not UTF-8 are dropped.
void apply_clipboard_text(ClipboardSync& sync, std::string_view text);
bool same_clipboard_text(std::string_view a, std::string_view b);

}  // namespace hostside
