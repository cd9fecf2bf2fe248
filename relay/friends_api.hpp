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
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "relay/http_routes.hpp"

struct sqlite3;

namespace relay {

struct FriendsLimits {
  std::size_t max_body = 16 * 1024;
  std::size_t max_name = 80;
  std::size_t max_nachricht = 500;
  std::size_t max_titel = 200;
  std::size_t max_link = 2048;
  std::size_t max_ids = 50;            // ids of one einladung-weg
  std::size_t max_online_ids = 200;    // ids of one /vn/online
  std::size_t invitations_per_receiver = 50;
  std::chrono::seconds invitation_life{24 * 3600};
  // Changing calls (requests, answers, removals) per caller and minute.
  int changes_per_minute = 30;
  // Pending requests one caller may have sent.
  int max_outgoing = 200;
};

// /vn/freunde/... and the presence query /vn/online.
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
  // The hub's word on a host: registered (with its name) or its control connection ended.
  void note_host(const std::string& id, bool online, std::string_view name);

 private:
  struct Caller;
  FriendsApi(sqlite3* db, TokenLookup users, Online online, std::shared_ptr<base::Clock> clock, FriendsLimits limits);

  Result<std::string> resolve(std::string_view target);
  ApiResponse stand(const Caller& c);
  ApiResponse request(const Caller& c, const std::string& an, const std::string& nachricht);
  ApiResponse accept(const Caller& c, const std::string& von);
  ApiResponse decline(const Caller& c, const std::string& von);
  ApiResponse remove(const Caller& c, const std::string& other);
  ApiResponse invite(const Caller& c, const std::string& an, const std::string& titel, const std::string& link);
  ApiResponse invitations(const Caller& c);
  ApiResponse withdraw(const Caller& c, const std::vector<std::string>& ids);
  ApiResponse online(const ApiRequest& req);
  bool is_friend_pc(const std::string& party, const std::string& pc);
  bool over_rate(const std::string& party);

  sqlite3* db_;
  TokenLookup users_;
  Online online_;
  std::shared_ptr<base::Clock> clock_;
  FriendsLimits limits_;
  std::map<std::string, std::pair<base::Clock::time_point, int>> rate_;  // party: window start, count
};

}  // namespace relay
