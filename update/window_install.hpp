// The window process installing an update itself: offer or install a newer
// release, replace the running program file and hand over to the new program.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/locked.hpp"
#include "base/result.hpp"
#include "update/release_feed.hpp"

namespace update {

// The window's update fields the settings page shows.
struct UpdateState {
  app_core::Locked<std::string> status;
  app_core::Locked<std::optional<ReleaseInfo>> offered;
  std::atomic<bool> auto_update{true};
};

// What installing needs of the world; tests replace each piece.
struct InstallWorld {
  std::function<bool()> service_installed;
  std::function<bool()> program_dir_writable;
  std::function<bool()> idle;  // no session, nothing connecting, no session window
  std::function<Result<std::filesystem::path>(const ReleaseInfo&)> download;
  std::function<Status(const ReleaseInfo&, const std::filesystem::path&)> recheck;
  std::function<Result<std::filesystem::path>()> program;
  std::function<Status(const std::filesystem::path& package, const std::filesystem::path& program)> replace;
  // Returns only when the successor could not be started.
  std::function<Status(const std::filesystem::path& program)> start_successor;
  std::function<Status(const std::filesystem::path& package, const std::vector<std::string>& args)> run_elevated;
  std::function<void()> close_instance;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(int code)> exit_process;
  std::function<void(const std::filesystem::path&)> remove;
};
InstallWorld real_install_world(std::function<bool()> idle);

// Each argument in turn replaces the first "{}" still in the text; extra ones are dropped.
std::string fill_placeholders(std::string_view text, std::initializer_list<std::string_view> args);
bool is_access_denied(std::string_view error_text);
// "--apply-update", the package, the program and our process id.
std::vector<std::string> elevated_args(const std::filesystem::path& package, const std::filesystem::path& program,
                                       long pid);

// True while the release is still pending (try again later), false after a failed installation.
bool offer_or_install(UpdateState& state, const ReleaseInfo& release, const InstallWorld& world);
// Returns only on failure, with the reason; on success the process ends.
std::string install_release(const ReleaseInfo& release, bool allow_elevation, const InstallWorld& world);
// The settings page's install button.
void install_thread(const ReleaseInfo& release, UpdateState& state, const InstallWorld& world);

bool program_dir_writable();
// The program again with this process's arguments and VN_SUCCESSOR_OF; returns only when the start failed.
Status start_successor(const std::filesystem::path& program);

}  // namespace update
