#include "platform/process_names.hpp"

#include <cctype>
#include <filesystem>
#include <fstream>

namespace platform {

std::vector<std::string> running_process_names() {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    std::ifstream f(it->path() / "comm");
    std::string name;
    if (f && std::getline(f, name) && !name.empty()) out.push_back(name.substr(0, 260));
  }
  return out;
}

}  // namespace platform
