// A recording `xdg-open` first in PATH: it appends each URL it gets as one line
// to a file and exits with the given code. PATH is restored at the end.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/env.hpp"

namespace testsupport {

struct RecordingOpener {
  TempDir dir{"od-opener"};
  EnvGuard path_guard{"PATH"};
  fs::path log = dir.path / "opened";

  explicit RecordingOpener(int exit_code = 0) {
    fs::path script = dir.path / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\nexit " << exit_code
                          << "\n";
    fs::permissions(script, fs::perms::owner_all);
    std::string old = path_guard.saved[0].second.value_or("/usr/bin:/bin");
    setenv("PATH", (dir.path.string() + ":" + old).c_str(), 1);
  }

  std::vector<std::string> urls() const {
    std::ifstream in(log);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The URLs once at least `n` arrived, or what came within 10 s.
  std::vector<std::string> wait_for(size_t n) const {
    for (int i = 0; i < 1000; ++i) {
      auto u = urls();
      if (u.size() >= n) return u;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return urls();
  }
};

}  // namespace testsupport
