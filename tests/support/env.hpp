// Test fixtures used across suites: a saved environment and a temporary folder.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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

// The value of NAME in a child environment (NAME=value entries).
inline std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env)
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      return e.substr(name.size() + 1);
  return std::nullopt;
}
// A child environment (NAME=value entries) with a machine folder of its own: without
// ProgramData the program would use the machine's /var/lib, which other children share.
// ProgramData goes beside the child's configuration (VN_CONFIG, else HOME), else it is the
// test's own; VN_REGISTRY_ROOT is then added beside it when absent. An environment that
// names ProgramData already stays as it is.
inline std::vector<std::string> with_machine_data(std::vector<std::string> env) {
  if (env_value(env, "ProgramData")) return env;  // the test chose it (or inherited its own)
  std::optional<fs::path> pd;
  for (const char* base : {"VN_CONFIG", "HOME"})
    if (auto dir = env_value(env, base); dir && !dir->empty() && *dir != "/") {
      pd = fs::path(*dir) / "machine-data";
      break;
    }
  if (!pd) {
    const char* own = ::getenv("ProgramData");
    if (!own) return env;
    pd = own;
  }
  env.push_back("ProgramData=" + pd->string());
  if (!env_value(env, "VN_REGISTRY_ROOT")) env.push_back("VN_REGISTRY_ROOT=" + (*pd / "registry").string());
  return env;
}
// The machine folder a child with the configuration folder `config` (its VN_CONFIG, or
// its HOME) uses when its environment came through with_machine_data.
inline fs::path child_machine_folder(const fs::path& config) { return config / "machine-data" / "Ondara"; }

// While it lives, this process reads the machine data of the child with the
// configuration folder `config` (its sealed device password, its machine key).
struct ChildMachineData {
  EnvGuard guard{"ProgramData"};
  explicit ChildMachineData(const fs::path& config) {
    ::setenv("ProgramData", (config / "machine-data").c_str(), 1);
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
