// The od-tunnel release announced in the relay's update feed, and the check that
// the relay signed exactly this platform, version, hash and size. The feed comes
// from the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace update {

struct TunnelRelease {
  std::string version;
  std::string sha256;  // lower case
  std::string url;
  uint64_t size = 0;
  std::string sig;  // lower case, 128 hex digits when well formed
};

inline constexpr std::string_view kTunnelPlatform = "win-od-tunnel";

// Nothing when the feed holds no tunnel release (no sha256 and no url).
std::optional<TunnelRelease> tunnel_release_from_feed(const nlohmann::json& feed);
// The same from the feed's text; text that is not JSON holds no release.
std::optional<TunnelRelease> tunnel_release_from_feed_text(std::string_view feed);

// "od-tunnel-update-v1\n<platform>\n<version>\n<sha256>\n<size>"
std::string tunnel_signed_text(const TunnelRelease& release);

// With the configured release key (crypto::tunnel_release_key_hex). Failures:
// "unsigned feed refused", "bad pubkey", "bad signature", "update URL must be https",
// "signature invalid".
Status verify_tunnel_release(const TunnelRelease& release);
Status verify_tunnel_release(const TunnelRelease& release, std::string_view public_key_hex);

}  // namespace update
