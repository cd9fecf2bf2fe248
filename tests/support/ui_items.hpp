// The named UI items a real ondara window writes to VN_UI_ITEMS: one line a item,
// its name and its rectangle in points, tab-separated.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace testsupport {

// A UI item's place in the window, in points.
struct ItemRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int cx() const { return (x0 + x1) / 2; }
  int cy() const { return (y0 + y1) / 2; }
  bool operator==(const ItemRect&) const = default;
};

inline std::map<std::string, ItemRect> read_items(const std::filesystem::path& file) {
  std::ifstream f(file);
  std::map<std::string, ItemRect> m;
  for (std::string line; std::getline(f, line);) {
    std::istringstream l(line);
    std::string name;
    ItemRect r;
    if (std::getline(l, name, '\t') && (l >> r.x0 >> r.y0 >> r.x1 >> r.y1)) m.emplace(name, r);
  }
  return m;
}

inline int count_items(const std::filesystem::path& file, const std::string& name) {
  std::ifstream f(file);
  int n = 0;
  for (std::string line; std::getline(f, line);)
    if (line.starts_with(name + '\t')) ++n;
  return n;
}

}  // namespace testsupport
