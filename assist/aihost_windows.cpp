// The "windows" operation: the X display's client windows, front to back.

#include "assist/aihost_windows.hpp"
#include "base/text_format.hpp"
#include "platform/x11_windows.hpp"

namespace aihost {

// The window that takes the last free place is still stored, yet the result is already false, so
// the caller stops without asking for one more. A skipped window gives true as long as there is
// room.
bool collect_window(std::vector<WindowEntry>& out, const std::string& title, uint32_t pid, bool visible, bool iconic) {
  if (out.size() >= kMaxWindows) return false;
  if (visible && !title.empty()) out.push_back({title, pid, iconic});
  return out.size() < kMaxWindows;
}

// Title Notes, minimised, with pid 12 and the name editor gives "Notes  (minimised)  [editor pid
// 12]"; an empty exe_name function leaves the name blank.
std::vector<std::string> window_lines(const std::vector<WindowEntry>& windows,
                                      const std::function<std::string(uint32_t)>& exe_name) {
  std::vector<std::string> lines;
  for (const auto& w : windows)
    lines.push_back(base::fmt("{}{}  [{} pid {}]", w.title, w.minimised ? "  (minimised)" : "",
                                exe_name ? exe_name(w.pid) : std::string(), w.pid));
  return lines;
}

// Without a display connection the list stays empty, and the reply is still built by ok_reply,
// with a count of 0.
Answer windows() {
  std::vector<WindowEntry> found;
  if (auto conn = platform::x11::Connection::open()) {
    for (uint64_t id : platform::x11::top_level_windows(**conn)) {
      auto info = platform::x11::window_info(**conn, id);
      if (!info) continue;
      // Visible: shown on screen, or minimised to the task list.
      if (!collect_window(found, info->title, info->pid, info->viewable || info->iconic, info->iconic)) break;
    }
  }
  auto lines = window_lines(found, [](uint32_t pid) { return pid ? platform::x11::process_exe_name(pid) : ""; });
  std::string text = base::fmt("{} open windows (front to back):\n", lines.size());
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return ok_reply(text);
}

}  // namespace aihost
