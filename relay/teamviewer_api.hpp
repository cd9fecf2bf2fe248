// POST /vn/account/teamviewer: the account's copy of its TeamViewer list. The
// caller sends its whole list (tombstones too); an entry replaces the stored one
// only when its change time is greater, new IDs are appended, and the answer is
// the account's whole list. Kept in relay.db, one list per account user.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "relay/http_routes.hpp"

namespace relay {

struct TeamViewerLimits {
  std::size_t max_body = 2u << 20;
  std::size_t max_entries = 5000;  // stored per account
  std::size_t max_name = 80, max_group = 80, max_note = 500;  // characters
};

bool is_teamviewer_api_path(std::string_view path);
// Opens `db_file` for the call; a store that cannot be opened answers 500.
ApiResponse handle_teamviewer_api(const ApiRequest& req, const TokenLookup& users, const std::filesystem::path& db_file,
                                  const TeamViewerLimits& limits = {});

}  // namespace relay
