// The relay's tunnel tables in relay.db: enrolled devices, their signed
// allow-lists and the organisation-ticket nonces already used.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

#include "base/result.hpp"

struct sqlite3;

namespace relay {

struct TunnelDevice {
  std::string vnid;  // digits
  int64_t org = 0;
  std::string key_pin;  // "sha256:..."
  std::string cert_pem;
  bool tunnel_enabled = false;
  std::string gate = "on";  // on, off, probe
  int64_t probe_end = 0;
  int64_t registered = 0;
  std::string ticket_hash;  // SHA-256 hex of the credential of the last registration
  int64_t last_ts = 0;      // newest accepted allow-list request
};

// A device whose tunnel is switched on; `keyed`: it has enrolled (the relay knows its key).
struct SwitchedOn {
  std::string vnid;
  bool keyed = false;
};

struct SignedAllow {
  int64_t iat = 0;
  std::string document;
};

class TunnelStore {
 public:
  static Result<std::unique_ptr<TunnelStore>> open(const std::filesystem::path& file);
  ~TunnelStore();
  TunnelStore(const TunnelStore&) = delete;
  TunnelStore& operator=(const TunnelStore&) = delete;

  Result<std::optional<TunnelDevice>> device(std::string_view vnid);
  // The devices whose tunnel is switched on, in one query.
  Result<std::vector<SwitchedOn>> enabled_devices();
  // Differs from the last answer once anything was committed to relay.db since, by this
  // connection or another (the operator's commands run in processes of their own);
  // first is negative when unknown.
  std::pair<int64_t, int64_t> change_mark();
  // The device registered with this key pin (the tunnel gateway's lookup).
  Result<std::optional<TunnelDevice>> device_by_pin(std::string_view key_pin);
  Status put_device(const TunnelDevice& d);
  Result<bool> remove_device(std::string_view vnid);
  Status set_last_ts(std::string_view vnid, int64_t ts);

  Result<std::optional<SignedAllow>> allow(std::string_view vnid);
  Status put_allow(std::string_view vnid, const SignedAllow& a);

  // True when a ticket with this nonce registered a device before.
  Result<bool> nonce_seen(std::string_view nonce);
  Status record_nonce(std::string_view nonce, int64_t exp);

 private:
  explicit TunnelStore(sqlite3* db) : db_(db) {}
  // `column` is one of this file's own column names, never outside input.
  Result<std::optional<TunnelDevice>> device_where(std::string_view column, std::string_view value);
  Status exec(const char* sql);
  sqlite3* db_;
};

}  // namespace relay
