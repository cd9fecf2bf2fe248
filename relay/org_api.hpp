// The organisation calls under /vn/org/ and /vn/setup/: an organisation's PCs,
// set-up codes and audit log, kept in relay.db. Account calls carry a bearer
// token; the calls a PC makes for itself prove it with its machine identity.
// The relay checks every right: members get 403 on admin calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "relay/http_routes.hpp"
#include "relay/tunnel_sign.hpp"

struct sqlite3;

namespace relay {

struct OrgLimits {
  std::size_t max_body = 64 * 1024;
  std::size_t max_name = 80;  // characters
  std::size_t min_password = 4, max_password = 128;
  uint32_t max_uses = 25;
  int64_t open_codes_per_org = 200;
  int64_t audit_kept = 200;
  int64_t ticket_seconds = 60;
  // Unknown codes one PC may try (claims and look-ups together) within the window.
  std::size_t code_misses = 10;
  int64_t code_miss_window_ms = 10 * 60 * 1000;
};

bool is_org_api_path(std::string_view path);
// The organisation tables (and the account table's e-mail column), made when missing.
Status ensure_org_tables(sqlite3* db);
inline const std::vector<std::string> kAllRights = {"view", "control", "files", "unattended", "share"};

class OrgApi {
 public:
  using Online = std::function<bool(const std::string& vnid)>;
  using NowMs = std::function<int64_t()>;

  // `seal_key_file` holds the key that seals set-up passwords at rest (made when missing).
  static Result<std::unique_ptr<OrgApi>> open(const std::filesystem::path& db_file,
                                              const std::filesystem::path& seal_key_file, TokenLookup users,
                                              const Signer& signer, Online online, NowMs now_ms,
                                              OrgLimits limits = {});
  ~OrgApi();
  OrgApi(const OrgApi&) = delete;
  OrgApi& operator=(const OrgApi&) = delete;

  // "https://host:port/vn", the base of the set-up links.
  void set_public_base(std::string base);
  ApiResponse handle(const ApiRequest& req);

  // The account of a bearer token, with its organisation.
  struct Caller {
    std::string handle, name, email;
    int64_t user_id = 0;
    int64_t org = 0;  // 0: member of no organisation
    std::string org_name;
    bool admin = false;
  };
  // A right on a PC or a group, given to a person or a whole organisation.
  struct Share {
    int64_t id = 0, org = 0, grp = 0, parent = 0, target_id = 0, expires_at = 0, created_by = 0, created_at = 0;
    std::string vnid, target_kind;
    std::vector<std::string> rights;
    bool installer = false;
  };
  // The hub's sessions of a PC as [{"state","name","kind","since"}].
  using Sessions = std::function<nlohmann::json(const std::string& vnid)>;
  void set_sessions(Sessions s) { sessions_ = std::move(s); }
  // What the relay tells a host about the account of a token's user.
  struct Viewer {
    std::string name, email, org_name;
    int64_t org = 0;
  };
  std::optional<Viewer> viewer_of(const std::string& handle);

 private:
  OrgApi(sqlite3* db, base::Bytes seal_key, TokenLookup users, const Signer& signer, Online online, NowMs now_ms,
         OrgLimits limits);
  ApiResponse route(const ApiRequest& req, std::string_view path);
  std::optional<Caller> caller(const ApiRequest& req);
  std::vector<std::string> rights(const Caller& c, const std::string& vnid);
  void audit(int64_t org, const Caller* who, std::string_view action, std::string_view target, std::string_view detail);

  ApiResponse me(const Caller& c);
  ApiResponse devices(const Caller& c);
  ApiResponse audit_log(const Caller& c);
  ApiResponse device_rename(const Caller& c, const nlohmann::json& body);
  ApiResponse device_remove(const Caller& c, const nlohmann::json& body);
  ApiResponse device_ticket(const Caller& c, const nlohmann::json& body);
  ApiResponse device_status(const nlohmann::json& body);
  ApiResponse device_leave(const nlohmann::json& body);
  // Takes a PC out of its organisation with every share of it; inside the caller's transaction.
  bool drop_device(const std::string& vnid);
  ApiResponse setup_create(const Caller& c, const nlohmann::json& body);
  ApiResponse setup_inbox(const Caller& c);
  ApiResponse setup_revoke(const Caller& c, const nlohmann::json& body);
  ApiResponse setup_claim(const nlohmann::json& body);
  ApiResponse setup_lookup(const nlohmann::json& body);
  // The PC of `id` proven by `secret`, then the code's row is read; an error answer or none.
  std::optional<ApiResponse> refuse_code_caller(const std::string& code, const std::string& vnid,
                                                const std::string& secret);
  // Counts an unknown code against the PC that tried it.
  void note_code_miss(const std::string& vnid);
  ApiResponse setup_page(std::string_view code);

  // Groups and shares (org_api_groups.cpp).
  std::vector<Share> shares_for(const Caller& c);
  bool effective(const Share& s, int depth = 0);
  std::optional<Share> share_by_id(int64_t id);
  std::vector<std::string> share_rights(const Caller& c, const std::string& vnid);
  Share root_of(const Share& s);
  bool group_holds_pc(int64_t group, const std::string& vnid);
  nlohmann::json group_items_json(const Caller& c, int64_t group, const std::vector<std::string>* received);
  int64_t revoke_tree(int64_t share_id);
  ApiResponse groups(const Caller& c);
  ApiResponse shares(const Caller& c);
  ApiResponse group_create(const Caller& c, const nlohmann::json& body);
  ApiResponse group_rename(const Caller& c, const nlohmann::json& body);
  ApiResponse group_delete(const Caller& c, const nlohmann::json& body);
  ApiResponse group_items(const Caller& c, const nlohmann::json& body);
  ApiResponse share_create(const Caller& c, const nlohmann::json& body);
  ApiResponse share_revoke(const Caller& c, const nlohmann::json& body);
  ApiResponse share_transfer(const Caller& c, const nlohmann::json& body);

  std::string seal(std::string_view plain, std::string_view aad) const;
  std::optional<std::string> open_sealed(std::string_view sealed, std::string_view aad) const;

  Sessions sessions_;
  std::mutex mu_;  // one request at a time: the calls read and write several tables
  sqlite3* db_;
  base::Bytes seal_key_;
  TokenLookup users_;
  const Signer& signer_;
  Online online_;
  NowMs now_ms_;
  OrgLimits limits_;
  std::string public_base_;
  std::map<std::string, std::deque<int64_t>> code_misses_;  // per PC ID, times in ms
};

// The hub tells hosts who a signed-in viewer is, and the devices list shows the hub's sessions.
class Hub;
void hook_org_api(Hub& hub, OrgApi& org);

}  // namespace relay
