// The background catalogue: GET /vn/hintergruende serves backgrounds/catalog.json
// of the data folder (written by the operator) with a strong ETag and 304 on a
// match; GET /vn/hintergruende/datei/{name} serves that folder's files; POST and
// GET /vn/hintergruende/wahl keep one background choice per account in relay.db.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "relay/http_routes.hpp"

namespace relay {

bool is_backgrounds_api_path(std::string_view path);

class BackgroundsApi {
 public:
  static Result<std::unique_ptr<BackgroundsApi>> open(const std::filesystem::path& data_dir, TokenLookup users);
  ~BackgroundsApi();
  BackgroundsApi(const BackgroundsApi&) = delete;
  BackgroundsApi& operator=(const BackgroundsApi&) = delete;

  ApiResponse handle(const ApiRequest& req);

 private:
  BackgroundsApi(std::filesystem::path dir, sqlite3* db, TokenLookup users)
      : dir_(std::move(dir)), db_(db), users_(std::move(users)) {}
  ApiResponse catalog(const ApiRequest& req) const;
  ApiResponse file(std::string_view name) const;
  ApiResponse choice(const ApiRequest& req);

  std::filesystem::path dir_;
  sqlite3* db_;
  TokenLookup users_;
};

}  // namespace relay
