// The service's tunnel auto-enrol job: a token from a redeemed setup key or from
// the relay's pending query becomes one enrol job, which is worked off in
// attempts; a PC the relay no longer knows is unenrolled. One tick every 5 s.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "update/tunnel_files.hpp"
#include "update/tunnel_job_file.hpp"
#include "update/tunnel_owner_file.hpp"
#include "update/tunnel_pending.hpp"
#include "update/tunnel_program.hpp"

namespace setup_service {

// An enrol token and the organisations it is for, as an answer carries it.
struct TunnelToken {
  std::string enrol_token;
  std::vector<int64_t> orgs;
};

struct AutoEnrolState {
  std::optional<StoredOrg> owner_org;
  std::string last_query_error;
  std::optional<TunnelJob> job;
  uint64_t next_redeem = 0, next_periodic = 0, next_push = 0, next_gateway_check = 0, next_owner_fetch = 0;
  uint32_t failures = 0;
  bool push_retry_used = false, restored = false, waiting_logged = false, not_enrolled_logged = false,
       push_pending = false, owner_checked = false;
};

enum class CheckTrigger { periodic, push, gateway_rejections };
std::string_view log_text(CheckTrigger t);
std::string_view audit_text(CheckTrigger t);

struct SetupKey {
  std::string code, name, consent;
};

// What the job needs of a redeemed setup code; `apply` writes its settings.
struct ClaimAnswer {
  std::optional<TunnelToken> tunnel;
  std::optional<uint64_t> owner_org;
  std::function<void()> apply;
};

struct AttemptOutcome {
  enum class Kind { Enrolled, EnrolledInactive, Failed } kind = Kind::Failed;
  std::string text;  // the reason or the error
};

// Everything outside the job's state; tests put fakes in.
struct AutoEnrolWorld {
  base::Clock* clock = nullptr;
  std::function<void(const std::string&)> log;  // service.log, then install.log
  std::function<void(std::string_view event, const nlohmann::json& detail)> audit;

  std::function<std::optional<TunnelJob>()> load_job;
  std::function<Status(const TunnelJob&)> store_job;
  std::function<void()> delete_job;
  std::function<std::optional<StoredOrg>()> load_owner;
  std::function<void(uint64_t org, uint64_t checked_at)> store_owner;

  std::function<bool()> take_check_flag;
  std::function<bool()> write_wake;
  std::function<std::optional<GatewayAuthRecord>()> gateway_auth;
  std::function<std::string()> published_id;
  std::function<bool()> enrolled;
  std::function<std::optional<std::string>()> device_pin;
  std::function<bool()> enrol_running;
  std::function<bool(uint64_t since)> device_key_since;

  std::function<Result<PendingEnrol>(const std::string& id, const std::optional<std::string>& pin)> query_pending;
  std::function<Result<uint64_t>()> fetch_owner_org;
  std::function<std::optional<SetupKey>()> pending_setup;
  std::function<void()> remove_pending_setup;
  std::function<Result<ClaimAnswer>(const SetupKey& key, const std::string& id, const std::string& name)> claim;
  std::function<std::string()> device_name;
  std::function<Result<std::vector<std::string>>()> unenrol;

  std::function<TunnelInstallOutcome()> install_inactive;
  std::function<Status(const std::string& id)> wait_for_id;
  std::function<Result<TunnelRun>(const std::vector<std::string>& args)> run_tunnel;
  std::function<std::optional<SvcState>()> service_state;
  std::function<Result<std::string>()> activate;
};

// Whole Unix seconds of the world's wall clock; 0 before 1970.
uint64_t unix_now(const AutoEnrolWorld& w);
// "[18, 25]".
std::string orgs_text(const std::vector<int64_t>& orgs);
// The outermost message of an error: its last context, else its cause.
std::string outermost(const Error& e);

// The job of a token, valid 600 s or the shorter life its payload gives.
std::optional<TunnelJob> job_from_token(const std::optional<TunnelToken>& tunnel, const std::string& id, uint64_t now);
void record_owner_org(AutoEnrolState& s, const AutoEnrolWorld& w, uint64_t org, uint64_t at);

bool queue_relay_token(AutoEnrolState& s, const AutoEnrolWorld& w, const std::string& id, const TunnelToken& tunnel,
                       uint64_t now, CheckTrigger trigger);
// True when it made a new job from a token answer.
bool relay_tunnel_check(AutoEnrolState& s, const AutoEnrolWorld& w, const std::string& id, bool enrolled,
                        CheckTrigger trigger);

void auto_enrol_tick(AutoEnrolState& s, const AutoEnrolWorld& w);

}  // namespace setup_service
