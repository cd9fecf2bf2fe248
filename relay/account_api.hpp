// The account calls under /vn/account/: the signed-in user's device list,
// merged by device ID (the newer change time wins, removals are kept as
// tombstones) and capped. The caller is the account of its bearer token.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "relay/http_routes.hpp"

struct sqlite3;

namespace relay {

struct AccountLimits {
  std::size_t max_body = 512 * 1024;
  std::size_t max_devices = 1000;  // kept per account; the oldest tombstones go first
  std::size_t max_id = 64;
  std::size_t max_text = 200;  // name, group, note, in characters
};

bool is_account_api_path(std::string_view path);

class AccountApi {
 public:
  static Result<std::unique_ptr<AccountApi>> open(const std::filesystem::path& file, TokenLookup users,
                                                  AccountLimits limits = {});
  ~AccountApi();
  AccountApi(const AccountApi&) = delete;
  AccountApi& operator=(const AccountApi&) = delete;

  ApiResponse handle(const ApiRequest& req);

 private:
  AccountApi(sqlite3* db, TokenLookup users, AccountLimits limits);
  ApiResponse data(const std::string& handle, const std::string& body);

  sqlite3* db_;
  TokenLookup users_;
  AccountLimits limits_;
};

// Adds a device to an account's list (or revives it) with change time `at`;
// the organisation's set-up claim uses it for the code's creator.
Status add_account_device(sqlite3* db, std::string_view handle, std::string_view id, std::string_view name, int64_t at);
// The account tables, made when missing.
Status ensure_account_tables(sqlite3* db);

}  // namespace relay
