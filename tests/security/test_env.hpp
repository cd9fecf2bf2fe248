// A private set of folders for one test: configuration, user home, machine folder
// and registry root, all under a fresh temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>

#include "base/files.hpp"

namespace testenv {

namespace fs = std::filesystem;

inline fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }
inline constexpr fs::perms kOwnerRw = fs::perms::owner_read | fs::perms::owner_write;

class Folders {
 public:
  Folders() {
    std::random_device rd;
    root = fs::temp_directory_path() / ("od-sec-" + std::to_string(rd()) + std::to_string(::getpid()));
    fs::create_directories(root);
    config = root / "config";
    home = root / "home";
    machine = root / "pd" / "Ondara";
    registry = root / "reg";
    ::setenv("VN_CONFIG", config.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("APPDATA");
    ::setenv("ProgramData", (root / "pd").c_str(), 1);
    ::setenv("VN_REGISTRY_ROOT", registry.c_str(), 1);
  }
  ~Folders() {
    std::error_code ec;
    fs::permissions(root, fs::perms::owner_all, ec);
    fs::remove_all(root, ec);
  }
  std::string read(const fs::path& p) const {
    auto r = base::read_file(p);
    return r ? *r : std::string("<missing>");
  }
  void write(const fs::path& p, const std::string& s) const {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(base::write_file_atomic(p, s));
  }

  // The machine folder cannot hold the machine key: ProgramData names a plain file.
  void break_machine_folder() const {
    write(root / "pd-file", "no folder");
    ::setenv("ProgramData", (root / "pd-file").c_str(), 1);
  }

  fs::path root, config, home, machine, registry;
};

}  // namespace testenv
