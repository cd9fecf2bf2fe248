// The host's published state: state.json in the configuration folder, written by
// the agent's state publisher and read by the other processes of the PC.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace main {
struct PublishedState;
}
namespace app_core {
struct HostState;
}
namespace hostbar {
struct PublishedView;
}

namespace hostside {

// Fields in the order of the file's keys.
struct Published {
  std::string id;
  std::string password;  // plain in memory; sealed in the file
  uint64_t at = 0;       // Unix seconds of the write
  std::string desktop;
  bool remote = false;
  std::string meet;
  std::vector<std::string> names;

  bool operator==(const Published&) const = default;

  // state.json with its password opened; none when the file is missing,
  // damaged, lacks a required key or holds a password this PC cannot open.
  static std::optional<Published> load();
  static std::optional<Published> load_store() { return load(); }
  // The same check on a text.
  static std::optional<Published> parse(std::string_view text);
};

std::filesystem::path state_file_path();
std::filesystem::path tunnel_check_flag_path();  // defined with the control connection (host/host_control)

// The written form, with the password exactly as given (the writer seals it first).
std::string published_json(const Published& p);
// Seals the password and replaces state.json through a temporary file (0600);
// the configuration folder is not created.
Status write_published(const Published& p);

// The reader's forms for the published-state follower and the host-bar registry.
std::optional<main::PublishedState> read_published_state();
std::optional<hostbar::PublishedView> read_published_view();

// Starts the agent's publisher thread on the real clock, fed by the host-bar
// registry and writing state.json; returns at once. The thread runs until the process ends.
void spawn_state_publisher(std::shared_ptr<app_core::HostState> state);

}  // namespace hostside
