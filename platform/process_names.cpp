/*
 * Reads facts about other processes from /proc, leaving out what can't be read.
 */
#include "platform/process_names.hpp"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>

namespace platform {

bool sees_same_files(pid_t pid) {
  struct stat own{}, other{};
  const std::string link = "/proc/" + std::to_string(pid) + "/ns/mnt";
  if (::stat("/proc/self/ns/mnt", &own) != 0 || ::stat(link.c_str(), &other) != 0) return false;
  // Inode numbers are unique only within one device, so both must match.
  return own.st_dev == other.st_dev && own.st_ino == other.st_ino;
}

std::vector<std::string> running_process_names() {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    // Folders of processes have numbers as names; entries such as "self" or "meminfo" are passed
    // over.
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    std::ifstream f(it->path() / "comm");
    std::string name;
    // A process that ended since it was listed has no readable name and is skipped.
    if (f && std::getline(f, name) && !name.empty()) out.push_back(name.substr(0, 260));
  }
  return out;
}

}  // namespace platform
