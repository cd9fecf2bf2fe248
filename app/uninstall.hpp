// `ondara --uninstall [--all]`: removes the services, the tunnel program, the
// autostart entry, the shortcuts, the uninstall entry and the URL schemes, and
// the program file with its folder; with --all also the program's own files in
// the configuration folders, the tunnel's data folder and the identity key.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace main {

namespace fs = std::filesystem;

// Everything the uninstaller touches, so tests can move all of it.
struct UninstallTargets {
  fs::path exe;  // the installed program file (and exe + ".old")
  fs::path install_dir;
  fs::path tunnel_exe;  // (and tunnel_exe + ".old")
  fs::path tunnel_install_dir;
  std::optional<fs::path> tunnel_data_dir;
  std::vector<fs::path> shortcuts;
  fs::path config_dir;
  std::optional<fs::path> machine_dir;
  // --all: the installing user's own folder (it kept a copy of the identity) and the folder
  // for received files, which goes only when empty.
  std::optional<fs::path> user_dir;
  std::optional<fs::path> download_dir;
  // The application menu's folder, which goes when the shortcuts leave it empty. The
  // desktop folder always stays: it is the user's.
  std::optional<fs::path> menu_dir;
  // Removes the per-user autostart entry; empty while this build keeps none.
  std::function<Status()> remove_autostart;
  // Removes the URL-handler entries of both schemes (machine and user).
  std::function<Status()> remove_link_handlers;
  std::chrono::milliseconds tunnel_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds service_grace{std::chrono::seconds(10)};
};

// The installed layout from the environment (install_paths, config_dir).
UninstallTargets default_uninstall_targets();

struct UninstallReport {
  std::vector<std::string> failures;  // one line per step that could not be done
  std::vector<fs::path> kept;         // folders left because they hold foreign entries
  bool ok() const { return failures.empty(); }
};

// Every step runs; a missing service, file, folder or key leaves nothing to do.
UninstallReport uninstall(bool all, const UninstallTargets& targets);

// The command: prints "deinstalliert" and returns 0 on success; otherwise the
// failures on standard error and 1.
int run_uninstall(std::span<const std::string> args, const UninstallTargets& targets);
int run_uninstall(std::span<const std::string> args);

// The entries of the configuration folders that belong to the program (--all).
std::span<const std::string_view> own_config_files();

}  // namespace main
