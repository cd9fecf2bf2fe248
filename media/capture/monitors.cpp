/*
 * Builds the list in which a position serves as the monitor index. The list comes from the dxgi
 * outputs when they are asked for and can be had, and otherwise from the X monitors sorted by
 * monitor_key. Sorting works on positions rather than on the monitors, so an entry can still be
 * named after its place in the enumeration.
 */
#include "media/capture/monitors.hpp"

#include <algorithm>
#include <numeric>

#include "base/utf8.hpp"
#include "media/capture/backend.hpp"
#include "media/capture/dxgi_capturer.hpp"
#include "media/capture/x_connection.hpp"

namespace capture {

std::vector<size_t> sorted_order(const std::vector<platform::x11::Monitor>& monitors) {
  std::vector<size_t> order(monitors.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // With A at x 1920, B primary at x 0 and C at x -1280, enumerated in that order, the result is
  // {1, 2, 0}: false sorts before true, so B leads, then C and A by x.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return monitor_key(monitors[a]) < monitor_key(monitors[b]); });
  return order;
}

MonitorEntry screenshot_entry(const platform::x11::Monitor& m, size_t enum_index) {
  MonitorEntry e;
  e.name = m.name;
  if (e.name.empty() || !base::is_valid_utf8(e.name)) e.name = "Bildschirm " + std::to_string(enum_index + 1);
  e.width = m.width;
  e.height = m.height;
  e.x = m.x;
  e.y = m.y;
  e.primary = m.primary;
  return e;
}

std::vector<MonitorEntry> screenshot_monitors(const std::vector<platform::x11::Monitor>& monitors) {
  std::vector<MonitorEntry> out;
  for (size_t i : sorted_order(monitors)) out.push_back(screenshot_entry(monitors[i], i));
  return out;
}

std::vector<MonitorEntry> list_monitors(bool use_dxgi) {
  // No outputs, or an error, falls through to the X list below instead of giving an empty list.
  if (use_dxgi && !remote_session()) {
    if (auto outs = dxgi_outputs(); outs && !outs->empty()) {
      std::vector<MonitorEntry> list;
      for (const auto& o : *outs) {
        MonitorEntry e;
        e.name = o.name;
        // Clamped before the cast, because a negative difference would wrap to a huge unsigned
        // width.
        e.width = uint32_t(std::max(o.right - o.left, 0));
        e.height = uint32_t(std::max(o.bottom - o.top, 0));
        e.x = o.left;
        e.y = o.top;
        e.primary = o.primary;
        list.push_back(std::move(e));
      }
      return list;
    }
  }
  auto c = x_connection();
  if (!c) return {};
  auto mons = platform::x11::list_monitors(*c);
  if (!mons) return {};
  return screenshot_monitors(*mons);
}

}  // namespace capture
