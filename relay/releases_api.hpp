// The release feed: GET /vn/ru/darerad and the packages under /vn/ru/pkg/.
// What is offered comes from releases/manifest.json in the data folder:
//   {"version", "file", "notes", "tunnel_version", "tunnel_file"}
// with the files beside it. The relay hashes them and signs both entries with
// its release key (release.key, owner-only, made at first start).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "relay/http_routes.hpp"
#include "relay/tunnel_sign.hpp"

namespace relay {

bool is_releases_api_path(std::string_view path);

class ReleasesApi {
 public:
  static Result<std::unique_ptr<ReleasesApi>> open(const std::filesystem::path& data_dir,
                                                   const std::filesystem::path& releases_dir = {});
  // "https://host:port/vn": the packages' addresses in the feed start with it.
  void set_public_base(std::string base) { base_ = std::move(base); }
  std::string public_hex() const;
  ApiResponse handle(const ApiRequest& req) const;

 private:
  ReleasesApi(std::filesystem::path dir, Signer key) : dir_(std::move(dir)), key_(std::move(key)) {}
  ApiResponse feed() const;
  ApiResponse package(std::string_view name) const;

  std::filesystem::path dir_;
  Signer key_;
  std::string base_;
};

}  // namespace relay
