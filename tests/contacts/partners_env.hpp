// A private configuration folder, user folder and registry for partner-list tests,
// and a recording stand-in for the TeamViewer program.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "tests/support/env.hpp"

namespace testsupport {

struct PartnersEnv {
  EnvGuard env{"VN_CONFIG", "APPDATA", "HOME", "VN_REGISTRY_ROOT", "ProgramData"};
  TempDir root{"od-partners"};
  fs::path config = root.path / "config", user = root.path / "user", registry = root.path / "registry";
  PartnersEnv() {
    fs::create_directories(config);
    fs::create_directories(user);
    fs::create_directories(registry);
    setenv("VN_CONFIG", config.c_str(), 1);
    setenv("APPDATA", user.c_str(), 1);
    setenv("HOME", root.path.c_str(), 1);
    setenv("VN_REGISTRY_ROOT", registry.c_str(), 1);
  }
};

// dir/teamviewer: writes its argv[0] and arguments, one a line, to `record` (whole, by a rename).
inline void stand_in(const fs::path& dir, const fs::path& record) {
  fs::create_directories(dir);
  ASSERT_TRUE(base::write_file_atomic(dir / "teamviewer", "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"" +
                                                              record.string() + ".t\"\nmv \"" + record.string() +
                                                              ".t\" \"" + record.string() + "\"\n"));
  fs::permissions(dir / "teamviewer", fs::perms::owner_all);
}

inline std::string wait_for(const fs::path& file) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return base::read_file(file).value_or("<never ran>");
}

}  // namespace testsupport
