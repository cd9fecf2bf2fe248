// The contacts API under /vn/freunde/: friend requests, friendships and the
// caller's lists, kept in relay.db. A caller is a registered host (by the hash
// of its secret), or the account of a token it sends.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "relay/http_routes.hpp"

struct sqlite3;

namespace relay {

struct FriendsLimits {
  std::size_t max_body = 16 * 1024;
  std::size_t max_name = 80;
  std::size_t max_nachricht = 500;
  // Changing calls (requests, answers, removals) per caller and minute.
  int changes_per_minute = 30;
  // Pending requests one caller may have sent.
  int max_outgoing = 200;
};

bool is_friends_api_path(std::string_view path);

class FriendsApi {
 public:
  using Online = std::function<bool(const std::string& id)>;

  static Result<std::unique_ptr<FriendsApi>> open(const std::filesystem::path& file, TokenLookup users,
                                                  Online online, std::shared_ptr<base::Clock> clock,
                                                  FriendsLimits limits = {});
  ~FriendsApi();
  FriendsApi(const FriendsApi&) = delete;
  FriendsApi& operator=(const FriendsApi&) = delete;

  ApiResponse handle(const ApiRequest& req);

 private:
  struct Caller;
  FriendsApi(sqlite3* db, TokenLookup users, Online online, std::shared_ptr<base::Clock> clock, FriendsLimits limits);

  Result<std::string> resolve(std::string_view target);
  ApiResponse stand(const Caller& c);
  ApiResponse request(const Caller& c, const std::string& an, const std::string& nachricht);
  ApiResponse accept(const Caller& c, const std::string& von);
  ApiResponse decline(const Caller& c, const std::string& von);
  ApiResponse remove(const Caller& c, const std::string& other);
  bool over_rate(const std::string& party);

  sqlite3* db_;
  TokenLookup users_;
  Online online_;
  std::shared_ptr<base::Clock> clock_;
  FriendsLimits limits_;
  std::map<std::string, std::pair<base::Clock::time_point, int>> rate_;  // party: window start, count
};

}  // namespace relay
