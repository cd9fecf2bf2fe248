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
#include "tests/support/env.hpp"

namespace apptest {

namespace fs = std::filesystem;

using testsupport::EnvGuard;
using testsupport::TempDir;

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
