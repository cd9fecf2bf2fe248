// What the layout tests read of the tree: paths as they print them, and whole files.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace layout {

inline std::string generic(const std::filesystem::path& p) { return p.lexically_normal().generic_string(); }

inline std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace layout
