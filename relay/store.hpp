// The relay's SQLite store in its data folder: the stable host IDs (keyed by a
// hash of the machine identity, never the identity itself) and API tokens.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

struct sqlite3;

namespace relay {

// Lower-case hex SHA-256 of a text.
std::string sha256_hex(std::string_view s);
// Random lower-case hex of `bytes` random bytes.
std::string random_hex(std::size_t bytes);

class Store {
 public:
  static Result<std::unique_ptr<Store>> open(const std::filesystem::path& file);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The ID of a machine identity hash, assigned on first sight (9 digits, 10 when crowded).
  Result<std::string> id_for_identity(std::string_view identity_hash);
  // The user a bearer token belongs to; none for an unknown token.
  std::optional<std::string> user_for_token(std::string_view token);
  // Adds (or replaces) a token; only its hash is kept.
  Status add_token(std::string_view token, std::string_view user);

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace relay
