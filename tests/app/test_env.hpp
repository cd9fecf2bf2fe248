// Fixtures shared by the app suites: a saved environment and a temporary folder.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/i18n.hpp"
#include "base/files.hpp"

namespace apptest {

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
  ~EnvGuard() {
    for (auto& [n, v] : saved) v ? (void)setenv(n.c_str(), v->c_str(), 1) : (void)unsetenv(n.c_str());
  }
};

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/od-app-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// A configuration folder of its own for one test.
struct ConfigFolder {
  EnvGuard env{"VN_CONFIG", "ProgramData", "APPDATA", "HOME", "VN_NAME", "COMPUTERNAME", "HOSTNAME"};
  TempDir dir;
  fs::path cfg = dir.path / "cfg";
  explicit ConfigFolder(bool create = true) {
    if (create) fs::create_directories(cfg);
    setenv("VN_CONFIG", cfg.c_str(), 1);
  }
};

// Sets the language for one scope and goes back to German.
struct LanguageGuard {
  explicit LanguageGuard(uint8_t lang) { i18n::set_language(lang); }
  ~LanguageGuard() { i18n::set_language(i18n::kGerman); }
};

}  // namespace apptest
