// The monitor list that gives monitor indices their meaning.
#pragma once

#include <cstddef>
#include <tuple>
#include <vector>

#include "media/capture/capturer.hpp"
#include "platform/x11_monitors.hpp"

namespace capture {

// Sort key of the screenshot list: primary first, then by x, then by y.
inline std::tuple<bool, int32_t, int32_t> monitor_key(const platform::x11::Monitor& m) {
  return {!m.primary, m.x, m.y};
}

// Positions 0..n-1 of `monitors` (enumeration order), stably sorted by monitor_key.
std::vector<size_t> sorted_order(const std::vector<platform::x11::Monitor>& monitors);

// The entry of the monitor at `enum_index`; "Bildschirm {n}" (counted from 1 in enumeration
// order) when it has no usable name.
MonitorEntry screenshot_entry(const platform::x11::Monitor& m, size_t enum_index);

// The screenshot library's list in sorted order.
std::vector<MonitorEntry> screenshot_monitors(const std::vector<platform::x11::Monitor>& monitors);

// Never fails; empty when no monitor can be listed. Indices into it are monitor indices.
std::vector<MonitorEntry> list_monitors(bool use_dxgi);

}  // namespace capture
