// The tray icon's state and tooltip: who controls this PC (or whom it controls),
// the ID, and the names of the viewers fitted into the 127 UTF-16 units of the
// tip field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tray {

enum class TrayState : uint8_t { NoId = 0, Ready = 1, Remote = 2 };

inline constexpr std::string_view kProductName = "Brenvik Remote";
inline constexpr std::string_view kVersion = "0.42.60";
inline constexpr size_t kTipUnits = 127;

size_t utf16_length(std::string_view text);
// The longest prefix of whole characters within `max_units` UTF-16 units.
std::string cut_utf16(std::string_view text, size_t max_units);

// No budget: all names.
std::string join_names_fit(const std::vector<std::string>& names, std::optional<size_t> budget);
std::pair<TrayState, std::string> status_tooltip(std::string_view version, std::string_view id,
                                                 std::string_view net_status, std::string_view line, bool remote);

struct PublishedNames {
  int64_t at = 0;
  bool remote = false;
  std::vector<std::string> names;
};

struct TooltipInputs {
  bool host_kept = false;  // the tray has the process's host state
  std::string id, net_status, session_status;
  std::vector<std::string> live_names;
  std::optional<PublishedNames> published;  // read only when there are no live names
  bool controlling = false;
  bool idle_host = false;
  int64_t now = 0;  // Unix seconds
};

std::pair<TrayState, std::string> tooltip_for(const TooltipInputs& in);

}  // namespace tray
