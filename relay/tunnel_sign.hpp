// The relay's Ed25519 signing key (organisation tickets, enrol tokens, allow-lists):
// a 32-byte seed in the data folder (signing.key, owner-only), made at first use.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace relay {

struct Signer {
  base::Bytes seed;        // 32 bytes
  base::Bytes public_key;  // 32 bytes

  static Result<Signer> load_or_create(const std::filesystem::path& data_dir);
  // The same for another key file of the data folder (the release key: "release.key").
  static Result<Signer> load_or_create(const std::filesystem::path& data_dir, const std::string& file_name);
  // The 64-byte Ed25519 signature over `message`.
  Result<base::Bytes> sign_raw(std::string_view message) const;
  // "odt1." base64url(payload) "." base64url(Ed25519 signature over the text before the dot).
  Result<std::string> sign_document(const nlohmann::json& payload) const;
  std::string public_hex() const;
};

}  // namespace relay
