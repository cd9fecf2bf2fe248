// POST /vn/org/tunnel/pending: a PC asks whether an enrol token waits for it, and
// with its device pin whether its tunnel key is still known. The PC proves itself
// with its machine identity, whose hash the relay keeps for its ID. Bodies come
// from the network.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.hpp"
#include "relay/http_routes.hpp"
#include "relay/tunnel_sign.hpp"
#include "relay/tunnel_store.hpp"

namespace relay {

inline constexpr std::size_t kMaxPendingBody = 4096;
inline constexpr std::size_t kPendingPerMinute = 12;  // per PC
inline constexpr int64_t kPendingTokenTtl = 600;

class PendingApi {
 public:
  // `relay_db` holds the hosts table (ID by identity hash).
  static Result<std::unique_ptr<PendingApi>> open(const std::filesystem::path& relay_db, TunnelStore& store,
                                                  const Signer& signer, std::function<int64_t()> now);
  ~PendingApi();
  ApiResponse handle(const ApiRequest& req);
  // Told the ID of each PC that got its answer.
  void on_answered(std::function<void(const std::string& id)> f) { answered_ = std::move(f); }

 private:
  PendingApi(struct sqlite3* db, TunnelStore& store, const Signer& signer, std::function<int64_t()> now)
      : db_(db), store_(store), signer_(signer), now_(std::move(now)) {}
  std::optional<std::string> id_of_identity(const std::string& identity_hash);
  bool within_limit(const std::string& id, int64_t now);

  struct sqlite3* db_;
  TunnelStore& store_;
  const Signer& signer_;
  std::function<int64_t()> now_;
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<int64_t>> asks_;
  std::function<void(const std::string&)> answered_;
};

bool is_tunnel_pending_path(std::string_view path);

}  // namespace relay
