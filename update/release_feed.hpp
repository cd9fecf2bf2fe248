// The program's release feed: one signed JSON record naming the newest build.
// Everything in it comes from the network.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace update {

struct ReleaseInfo {
  std::string version;
  std::string url;     // empty: nothing offered
  std::string sha256;  // lower case
  uint64_t size = 0;   // 0: not given
  std::string sig;     // lower case hex
  std::string notes;   // never signed
};

inline constexpr std::string_view kBuildVersion = "0.42.60";
inline constexpr std::string_view kSignatureLabel = "vantora-update-v1";
inline constexpr std::string_view kPlatformWord = "win";
inline constexpr std::size_t kDownloadLimit = 256u << 20;
// The feed itself is a few hundred bytes; anything near this is not a feed.
inline constexpr std::size_t kFeedLimit = 1u << 20;

// Reads a feed body; an offered release must carry a valid signature.
Result<ReleaseInfo> parse_release(std::string_view body);
// The record's signature under the release key (crypto::tunnel_release_key_hex).
Status verify_release(const ReleaseInfo& release);
Status verify_release(const ReleaseInfo& release, std::string_view public_key_hex);
// The five lines the maker signs.
std::string release_signed_message(const ReleaseInfo& release);
// Whether `version` is newer than the build version.
bool is_newer(std::string_view version);
bool is_newer(std::string_view candidate, std::string_view reference);

// VN_UPDATE_BASE (else the built-in relay's HTTPS base) + "/ru/darerad".
std::string feed_url();
Result<ReleaseInfo> fetch_release();
// One blocking GET; the body is refused while reading once it passes `limit`.
Result<std::string> http_get(const std::string& url, std::size_t limit = kDownloadLimit);

}  // namespace update
