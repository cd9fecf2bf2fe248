// config.json of the tunnel program: device, organisation, gateways, trusted
// gateway keys and the local services the gateways may reach.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "tunnel/proto/pin.hpp"

namespace config {

namespace fs = std::filesystem;

inline constexpr std::string_view default_host = "127.0.0.1";

struct Target {
  uint16_t port_id = 0;
  uint16_t port = 0;
  std::string host = std::string(default_host);
  bool operator==(const Target&) const = default;
};

struct SocketAddr {
  std::string host;  // "127.0.0.1" or "::1"
  uint16_t port = 0;
  std::string text() const;  // "127.0.0.1:80", "[::1]:80"
};
using PortMap = std::unordered_map<uint16_t, SocketAddr>;

struct Config {
  std::string device_id;
  int64_t org = 0;
  std::vector<std::string> gateways;
  std::vector<std::string> gateway_pins;
  std::vector<Target> targets;
  std::string update_feed;

  static Result<Config> load(const fs::path& path);
  static Result<Config> parse(std::string_view text);
  Status validate() const;
  Status save(const fs::path& path) const;
  // Pretty JSON in declared order, no final line feed.
  std::string to_text() const;

  Result<std::vector<pin::Fp>> pins() const;
  Result<std::vector<pin::Fp>> effective_pins(const std::vector<std::string>& builtin) const;
  Result<PortMap> port_map() const;
};

struct PartialConfig {
  std::optional<std::string> device_id_raw;
  std::optional<int64_t> org;
  std::optional<std::vector<std::string>> gateways;
  std::optional<std::vector<std::string>> gateway_pins;
  std::optional<std::vector<Target>> targets;
  std::optional<std::string> update_feed;

  // None when the file does not exist.
  static Result<std::optional<PartialConfig>> load(const fs::path& path);
  static Result<PartialConfig> parse(std::string_view text);
  // Trimmed; none when absent or blank.
  std::optional<std::string> device_id() const;
};

fs::path data_dir();
fs::path config_path();

std::vector<std::string> default_gateways();
std::vector<std::string> builtin_pins();
// The build setting's text, for its count and checks.
std::string_view builtin_pin_text();

std::vector<std::string> split_pins(std::string_view text);
bool pin_list_ok(std::string_view text);

Result<std::vector<Target>> merge_targets(std::vector<Target> current, const std::vector<Target>& extra);
Result<Target> parse_port_arg(std::string_view arg);

// The completed config and the names of the keys that were filled in.
Result<std::pair<Config, std::vector<std::string>>> complete(const PartialConfig& existing, std::string_view device_id,
                                                             int64_t org, const std::vector<std::string>& builtin,
                                                             const std::vector<Target>& extra);

// A text in double quotes with escapes, as messages quote user input.
std::string debug_quote(std::string_view s);

}  // namespace config

namespace dpapi {
// Replaces the file atomically (temporary file with the extension "tmp", flush, rename), mode 0640.
Status write_private(const std::filesystem::path& path, std::string_view bytes);
}  // namespace dpapi
