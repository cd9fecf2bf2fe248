// A private set of folders for one test of the host's stored state: the
// configuration folder, home, registry root and service table under one
// temporary folder, with the environment restored afterwards.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/files.hpp"
#include "tests/app/test_env.hpp"

namespace apptest {

struct HostFolders {
  EnvGuard env{"VN_CONFIG",       "ProgramData", "APPDATA",    "HOME",        "VN_REGISTRY_ROOT", "VN_SERVICE_ROOT",
               "VN_PASSWORD",     "VN_DESKTOP",  "ProgramW6432", "ProgramFiles", "PUBLIC",         "LANG"};
  TempDir dir;
  fs::path cfg = dir.path / "cfg";
  fs::path home = dir.path / "home";
  fs::path registry = dir.path / "reg";
  fs::path services = dir.path / "svc";

  HostFolders() {
    fs::create_directories(cfg);
    fs::create_directories(home);
    setenv("VN_CONFIG", cfg.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    setenv("VN_REGISTRY_ROOT", registry.c_str(), 1);
    setenv("VN_SERVICE_ROOT", services.c_str(), 1);
  }

  static std::string read(const fs::path& p) {
    auto r = base::read_file(p);
    return r ? *r : std::string("<missing>");
  }
  static void write(const fs::path& p, std::string_view s) {
    fs::create_directories(p.parent_path());
    (void)base::write_file_atomic(p, s);
  }
  static fs::perms mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }
};

inline constexpr fs::perms kOwnerRw = fs::perms::owner_read | fs::perms::owner_write;

}  // namespace apptest
