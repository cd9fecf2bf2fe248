// The assistant's list of the PC's windows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "assist/aihost.hpp"

namespace aihost {

struct WindowEntry {
  std::string title;
  uint32_t pid = 0;
  bool minimised = false;
};
// Records a window unless it is hidden or untitled; false once the list is full.
bool collect_window(std::vector<WindowEntry>& out, const std::string& title, uint32_t pid, bool visible, bool iconic);
std::vector<std::string> window_lines(const std::vector<WindowEntry>& windows,
                                      const std::function<std::string(uint32_t)>& exe_name);
Answer windows();

}  // namespace aihost
