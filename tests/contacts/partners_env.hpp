// A private configuration folder, user folder and registry for partner-list tests.
#pragma once

#include <stdlib.h>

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

}  // namespace testsupport
