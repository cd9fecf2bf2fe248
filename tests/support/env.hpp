// Test fixtures used across suites: a saved environment and a temporary folder.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/files.hpp"

namespace testsupport {

namespace fs = std::filesystem;

// Saves the named variables, unsets them, and restores them at the end.
struct EnvGuard {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  explicit EnvGuard(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      saved.emplace_back(n, base::env(n));
      unsetenv(n);
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (auto& [n, v] : saved) v ? (void)setenv(n.c_str(), v->c_str(), 1) : (void)unsetenv(n.c_str());
  }
};

// A fresh folder under /tmp, removed with everything in it at the end.
struct TempDir {
  fs::path path;
  explicit TempDir(const char* prefix = "od-test") {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    const char* made = mkdtemp(tmpl.data());
    if (!made) throw std::runtime_error("mkdtemp " + tmpl + " failed");  // the fixture cannot start
    path = made;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace testsupport
