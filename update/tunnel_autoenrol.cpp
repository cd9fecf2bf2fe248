/*
 * Works out, tick by tick, how this PC gets or loses its tunnel enrolment. auto_enrol_tick serves
 * the job in hand first, then a waiting setup key, then a question to the relay, raised by a push,
 * by gateway refusals or by the periodic timer. A token from the setup key or the relay becomes
 * the single job in AutoEnrolState; enrol_step attempts it and after_step turns its end into a
 * back-off or a cleared push. Side effects run through the callbacks of AutoEnrolWorld, and due
 * times are kept in the state as Unix seconds. Nothing here takes a lock, so calls on one state
 * must not overlap.
 */
#include "update/tunnel_autoenrol.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/files.hpp"
#include "base/json.hpp"
#include "security/org_ticket.hpp"
#include "update/tunnel_enrol_attempt.hpp"

namespace setup_service {

using nlohmann::json;

namespace {

constexpr std::string_view kBy = "ondara service";
// The one owner organisation whose unenrolled PCs query the relay periodically. queue_relay_token
// also records this value, which switches the polling on for the PC.
constexpr uint64_t kOrgWithPolling = 18;

void log(const AutoEnrolWorld& w, const std::string& line) {
  if (w.log) w.log(line);
}

void audit(const AutoEnrolWorld& w, std::string_view event, json detail) {
  detail["by"] = kBy;
  if (w.audit) w.audit(event, detail);
}

// Starts from an explicit array, so an empty list is audited as [] and not as null.
json orgs_json(const std::vector<int64_t>& orgs) {
  json a = json::array();
  for (int64_t o : orgs) a.push_back(o);
  return a;
}

// Seconds to wait, doubling from 300 up to an hour: 0 failures give 300, 1 gives 600, 3 give 2400,
// and 4 give 4800, cut to 3600. Limiting the shift to 4 keeps a large count from shifting the
// value out of its 64 bits.
uint64_t backoff(uint32_t failures) {
  return std::min<uint64_t>(300ull << std::min<uint32_t>(failures, 4), 3600);
}

// Stops at the maximum; wrapping round to 0 would drop the wait back to 300 s.
void count_failure(AutoEnrolState& s) {
  if (s.failures != std::numeric_limits<uint32_t>::max()) ++s.failures;
}

// The token's own life when its payload names one shorter than 600 s.
uint64_t token_life(std::string_view token) {
  constexpr uint64_t kLife = 600;
  // The payload can shorten the life but not extend it: whatever cannot be read falls back to 600
  // s.
  if (!token.starts_with("odt1.")) return kLife;
  std::string_view rest = token.substr(5);
  // Without a second dot find gives npos, and substr then takes the whole rest as the payload.
  auto bytes = orgticket::b64url(rest.substr(0, rest.find('.')));
  if (!bytes) return kLife;
  // With exceptions off, broken JSON comes back as a discarded value, which the object test below
  // turns away.
  json p = json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (!p.is_object()) return kLife;
  auto signed64 = [&p](const char* key) -> std::optional<int64_t> {
    auto it = p.find(key);
    if (it == p.end()) return std::nullopt;
    // Unsigned has to be tested first, because is_number_integer is also true for unsigned values.
    // One above the signed maximum would turn negative in the cast, so it counts as absent, as do
    // strings and fractions.
    if (it->is_number_unsigned()) {
      if (it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return int64_t(it->get<uint64_t>());
    }
    if (it->is_number_integer()) return it->get<int64_t>();
    return std::nullopt;
  };
  auto iat = signed64("iat"), exp = signed64("exp");
  // Requiring iat below exp makes the unsigned difference a true distance, even when iat is
  // negative.
  if (!iat || !exp || *iat >= *exp) return kLife;
  // Both fit 64 bits signed; the difference may not.
  const uint64_t d = uint64_t(*exp) - uint64_t(*iat);
  // With iat 1000 and exp 1300 the life is 300 s; with exp 5000 the difference of 4000 is cut to
  // 600 s.
  return d < kLife ? d : kLife;
}

// True when it asked the relay (successfully or not).
bool owner_org_check(AutoEnrolState& s, const AutoEnrolWorld& w, uint64_t now) {
  if (s.owner_checked || now < s.next_owner_fetch) return false;
  // A stored answer counts for one day. The second time test rejects a stamp more than a day
  // ahead, as left by a clock that was set back: checked_at 1000000 is accepted from now = 913600
  // up to 1086399.
  if (s.owner_org && now < s.owner_org->checked_at + 86400 && s.owner_org->checked_at <= now + 86400) {
    s.owner_checked = true;
    return false;
  }
  if (!w.fetch_owner_org) return false;
  auto org = w.fetch_owner_org();
  if (!org) {
    // owner_checked stays false, so the question is repeated after an hour; an older stored
    // organisation stays in use until then.
    s.next_owner_fetch = now + 3600;
    log(w, "tunnel: owner organisation not readable from the relay: " + org.error().text() + " - next try in 3600 s");
    return true;
  }
  s.owner_checked = true;
  record_owner_org(s, w, *org, now);
  log(w, "tunnel: owner organisation of this PC: " + (*org == 0 ? std::string("none") : std::to_string(*org)) + " - " +
             (*org == kOrgWithPolling ? "asks the relay every 5 min whether it is marked as Kelvosa tunnel"
                                      : "no periodic tunnel check (a Kelvosa mark is pushed by the relay)"));
  return true;
}

// Pending and Discarded change nothing here, since a retry's due time lives in the job itself. The
// failure is counted before the wait is computed, so the first spent token delays the periodic
// query by 600 s, not 300. A finished enrolment also drops a waiting push check.
void after_step(AutoEnrolState& s, const AutoEnrolWorld& w, StepEnd end) {
  if (end == StepEnd::Expired || end == StepEnd::GivenUp) {
    count_failure(s);
    s.next_periodic = unix_now(w) + backoff(s.failures);
  } else if (end == StepEnd::Enrolled || end == StepEnd::EnrolledInactive) {
    s.push_pending = false;
  }
}

// Exchanges the setup key for settings and perhaps a tunnel token, once a PC id is published. The
// job is stored before the settings are applied and the pending setup is removed, so a service
// stop in between leaves the token on disk if storing worked.
void redeem_setup_key(AutoEnrolState& s, const AutoEnrolWorld& w, const SetupKey& key) {
  const uint64_t now = unix_now(w);
  if (now < s.next_redeem) return;
  const std::string id = w.published_id ? w.published_id() : std::string();
  if (id.empty()) {
    // The tick comes back here until the id exists; the flag limits the message to once per
    // service run.
    if (!s.waiting_logged)
      log(w, "setup: job waiting - the Ondara service redeems it as soon as the agent has registered the PC id");
    s.waiting_logged = true;
    return;
  }
  std::string name(base::trim(key.name));
  if (name.empty() && w.device_name) name = w.device_name();
  auto answer = w.claim(key, id, name);
  if (!answer) {
    const std::string text = outermost(answer.error());
    // A final refusal is recognised by these words in the outermost error message alone. Any other
    // wording counts as temporary: the pending setup stays and is tried again after 30 s.
    const bool final_refusal = text.find("unbekannt") != std::string::npos ||
                               text.find("verwendet") != std::string::npos ||
                               text.find("eingerichtet") != std::string::npos;
    if (final_refusal) {
      log(w, "WARN  setup: redeeming the code failed: " + text + " - setup job deleted");
      if (w.remove_pending_setup) w.remove_pending_setup();
    } else {
      log(w, "setup: redeeming the code failed: " + text + " - next try in 30 s");
      s.next_redeem = now + 30;
    }
    return;
  }
  bool queued = false;
  // An answer without a token, or with a blank one, makes no job; its settings and owner
  // organisation are still taken over below.
  if (auto job = job_from_token(answer->tunnel, id, now)) {
    const uint64_t valid = job->exp - job->claimed_at;
    log(w, "tunnel: setup key carries a tunnel enrol token (organisations " + orgs_text(job->orgs) +
               ") - handed to the Ondara service, valid " + std::to_string(valid) + " s");
    if (auto st = w.store_job(*job); !st)
      log(w, "WARN  tunnel: enrol job not stored (" + st.error().text() +
                 ") - enrolling from memory only (a service restart now would lose the token)");
    audit(w, "auto_enrol_queued", {{"vnid", job->id}, {"orgs", orgs_json(job->orgs)}, {"valid_s", valid}});
    // Moved only now, because the log, store and audit calls above still read *job.
    s.job = std::move(*job);
    queued = true;
  }
  if (answer->apply) answer->apply();
  if (w.remove_pending_setup) w.remove_pending_setup();
  if (answer->owner_org) record_owner_org(s, w, *answer->owner_org, now);
  // A new job has next_try equal to its claim time, so the first attempt runs within this same
  // call.
  if (queued) after_step(s, w, enrol_step(s, w));
}

}  // namespace

uint64_t unix_now(const AutoEnrolWorld& w) {
  auto t = w.clock ? w.clock->wall_now() : std::chrono::system_clock::now();
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // A clock before 1970 gives a negative count; cast unclamped it would become a huge number and
  // make every stored job look expired.
  return s > 0 ? uint64_t(s) : 0;
}

std::string orgs_text(const std::vector<int64_t>& orgs) {
  std::string out = "[";
  for (size_t i = 0; i < orgs.size(); ++i) out += (i ? ", " : "") + std::to_string(orgs[i]);
  return out + "]";
}

std::string outermost(const Error& e) { return e.context.empty() ? e.cause : e.context.back(); }

std::string_view log_text(CheckTrigger t) {
  switch (t) {
    case CheckTrigger::periodic: return "regular check";
    case CheckTrigger::push: return "check requested by the relay (push)";
    case CheckTrigger::gateway_rejections: return "check after repeated gateway refusals";
  }
  return "";
}

std::string_view audit_text(CheckTrigger t) {
  switch (t) {
    case CheckTrigger::periodic: return "periodic";
    case CheckTrigger::push: return "push";
    case CheckTrigger::gateway_rejections: return "gateway_rejections";
  }
  return "";
}

// Only the length of the token's life is used, counted from the local clock, so a PC whose clock
// differs from the issuer's does not see a fresh token as expired. A missing or blank token gives
// no job.
std::optional<TunnelJob> job_from_token(const std::optional<TunnelToken>& tunnel, const std::string& id, uint64_t now) {
  if (!tunnel) return std::nullopt;
  std::string token(base::trim(tunnel->enrol_token));
  if (token.empty()) return std::nullopt;
  TunnelJob job;
  job.exp = now + token_life(token);
  job.token = std::move(token);
  job.orgs = tunnel->orgs;
  job.id = id;
  job.claimed_at = now;
  job.next_try = now;
  return job;
}

// Writes to storage only when the value differs from the one in memory; the memory copy is set in
// either case.
void record_owner_org(AutoEnrolState& s, const AutoEnrolWorld& w, uint64_t org, uint64_t at) {
  const StoredOrg value{org, at};
  if (s.owner_org != value && w.store_owner) w.store_owner(org, at);
  s.owner_org = value;
}

// Makes and stores the job but does not attempt it; that is left to the caller. False means the
// token was blank, and then the state is unchanged.
bool queue_relay_token(AutoEnrolState& s, const AutoEnrolWorld& w, const std::string& id, const TunnelToken& tunnel,
                       uint64_t now, CheckTrigger trigger) {
  auto job = job_from_token(tunnel, id, now);
  if (!job) return false;
  const uint64_t valid = job->exp - job->claimed_at;
  log(w, "tunnel: PC is marked as Kelvosa tunnel - enrol token from the relay (organisations " + orgs_text(job->orgs) +
             "), handed to the Ondara service, valid " + std::to_string(valid) + " s");
  if (auto st = w.store_job(*job); !st)
    log(w, "WARN  tunnel: enrol job not stored (" + st.error().text() +
               ") - enrolling from memory only (a service restart now would lose the token)");
  audit(w, "auto_enrol_queued",
        {{"source", "pending"}, {"trigger", audit_text(trigger)}, {"vnid", job->id}, {"orgs", orgs_json(job->orgs)},
         {"valid_s", valid}});
  // Keeps the PC polling while it is not enrolled, also after a restart.
  record_owner_org(s, w, kOrgWithPolling, now);
  s.job = std::move(*job);
  return true;
}

// Asks the relay once and acts on the answer. A failed query never touches the enrolment, it only
// moves the due time belonging to its trigger; local files are removed on an explicit NotEnrolled
// answer alone. The result is also false when such an answer brought a token that was queued, so
// the caller does not attempt it at once.
bool relay_tunnel_check(AutoEnrolState& s, const AutoEnrolWorld& w, const std::string& id, bool enrolled,
                        CheckTrigger trigger) {
  const uint64_t now = unix_now(w);
  std::optional<std::string> pin;
  if (enrolled) {
    pin = w.device_pin();
    if (!pin) {
      log(w, "WARN  tunnel: enrolled, but the device certificate (device.crt) is not readable - cannot ask the relay "
             "about this PC");
      s.next_gateway_check = now + 3600;
      return false;
    }
  }
  auto answer = w.query_pending(id, pin);
  if (!answer) {
    const std::string text = outermost(answer.error());
    switch (trigger) {
      case CheckTrigger::gateway_rejections:
        s.next_gateway_check = now + 600;
        log(w, "tunnel: asking the relay about this PC's tunnel key failed: " + text +
                   " - next try in 600 s (nothing changed)");
        break;
      case CheckTrigger::push: {
        std::string note = "the regular checks remain";
        // The tick cleared push_pending before calling, so it is set again for a single retry. A
        // second failure in a row leaves it cleared; an answer from the relay or a new push allows
        // a retry again.
        if (!s.push_retry_used) {
          s.push_retry_used = true;
          s.push_pending = true;
          s.next_push = now + 60;
          note = "one more try in 60 s";
        }
        log(w, "tunnel: check requested by the relay failed: " + text + " - " + note + " (nothing changed)");
        break;
      }
      case CheckTrigger::periodic: {
        count_failure(s);
        // The failure just counted is included: the first one waits 600 s, the second 1200 s.
        const uint64_t wait = backoff(s.failures);
        s.next_periodic = now + wait;
        // Repeats of the same error stay out of the log; a successful query from an unenrolled PC
        // clears the remembered text.
        if (text != s.last_query_error) {
          log(w, "tunnel: asking the relay for a pending enrol failed: " + text + " - next try in " +
                     std::to_string(wait) + " s");
          s.last_query_error = text;
        }
        break;
      }
    }
    return false;
  }
  s.push_retry_used = false;
  // For an enrolled PC the tick itself keeps next_periodic moving, so only an unenrolled one is
  // rescheduled here.
  if (!enrolled) {
    s.failures = 0;
    s.last_query_error.clear();
    s.next_periodic = now + 300;
  }
  switch (answer->kind) {
    case PendingEnrol::Kind::Nothing:
      // Silent for the periodic trigger, which would otherwise add this line every 5 minutes.
      if (trigger != CheckTrigger::periodic)
        log(w, "tunnel: " + std::string(log_text(trigger)) + " - " +
                   (enrolled ? "the relay still knows this PC's tunnel key, nothing to do"
                             : "no tunnel enrolment pending for this PC"));
      return false;
    case PendingEnrol::Kind::Token:
      if (enrolled) {
        log(w, "WARN  tunnel: the relay sent an enrol token to an enrolled PC without \"not_enrolled\" - ignored");
        return false;
      }
      return queue_relay_token(s, w, id, {answer->token.value_or(""), answer->orgs}, now, trigger);
    case PendingEnrol::Kind::NotEnrolled: {
      // Tested before the removal, which could otherwise delete the files that the running enrol
      // is just creating.
      if (w.enrol_running()) {
        log(w, "tunnel: the relay does not know this PC's tunnel key, but an enrol is running (enrol-request.json "
               "younger than 15 min) - nothing removed, asking again in 10 min");
        s.next_gateway_check = now + 600;
        return false;
      }
      auto removed = w.unenrol();
      if (!removed) {
        const std::string error = removed.error().text();
        log(w, "WARN  tunnel: the relay confirmed this PC is no longer enrolled, but removing the local enrolment "
               "failed: " + error + " - next try in 10 min");
        audit(w, "tunnel_unenrol_failed", {{"reason", audit_text(trigger)}, {"error", error}});
        s.next_gateway_check = now + 600;
        return false;
      }
      std::string names;
      for (const auto& n : *removed) names += (names.empty() ? "" : ", ") + n;
      log(w, "OK    tunnel: the relay confirmed this PC is no longer enrolled as Kelvosa tunnel (" +
                 std::string(log_text(trigger)) +
                 ") - OndaraTunnel set to manual start and stopped, local enrolment removed (" +
                 (names.empty() ? std::string("-") : names) + "); marking the PC again enrols it automatically");
      audit(w, "tunnel_unenrolled", {{"reason", audit_text(trigger)}, {"removed", *removed}});
      // The PC starts polling afresh, without a back-off left from earlier failures.
      s.failures = 0;
      s.next_periodic = now + 300;
      // Its first attempt waits for the next tick.
      if (answer->token) (void)queue_relay_token(s, w, id, {*answer->token, answer->orgs}, now, trigger);
      return false;
    }
  }
  return false;
}

// Each early return ends the tick, so a job or a waiting setup key holds back the relay checks
// until it is gone.
void auto_enrol_tick(AutoEnrolState& s, const AutoEnrolWorld& w) {
  // Loads the stored job and owner organisation once per state object, so a restart continues with
  // the job's earlier attempt count.
  if (!s.restored) {
    s.restored = true;
    s.job = w.load_job();
    s.owner_org = w.load_owner();
    if (s.job)
      log(w, "tunnel: enrol job of PC " + s.job->id + " from before the service restart found (attempts so far " +
                 std::to_string(s.job->attempts) + ") - continuing");
  }
  // Read ahead of the returns below, so a push that arrives during a job is remembered in
  // push_pending. It is checked once the job has ended, unless that job enrolled the PC, which
  // clears it.
  if (w.take_check_flag()) {
    if (!s.push_pending)
      log(w, "tunnel: the relay asks for a tunnel check (PC marked / unmarked / tunnel switched on / test) - checking "
             "now");
    s.push_pending = true;
    s.push_retry_used = false;
    if (w.enrolled() && !w.write_wake())
      log(w, "WARN  tunnel: wake file for the tunnel service not writable - it asks the relay within 2 min by itself");
  }
  if (s.job) {
    after_step(s, w, enrol_step(s, w));
    return;
  }
  if (auto key = w.pending_setup ? w.pending_setup() : std::nullopt) {
    redeem_setup_key(s, w, *key);
    return;
  }
  const bool enrolled = w.enrolled();
  const uint64_t now = unix_now(w);
  bool made = false;
  if (s.push_pending && now >= s.next_push) {
    const std::string id = w.published_id();
    if (id.empty()) return;  // the check stays pending
    // Cleared before the call because relay_tunnel_check may set it again for its retry; clearing
    // it afterwards would lose that retry. The same holds for next_push, where the 10 s are the
    // least gap between push checks.
    s.push_pending = false;
    s.next_push = now + 10;
    made = relay_tunnel_check(s, w, id, enrolled, CheckTrigger::push);
  } else if (enrolled) {
    auto rec = now >= s.next_gateway_check ? w.gateway_auth() : std::nullopt;
    // Needs three refusals in a row, the last one recent: with now = 10000 a last_ts from 9400 to
    // 10060 counts. The 60 s ahead allow for small clock differences.
    if (rec && rec->consecutive >= 3 && rec->last_ts + 600 >= now && rec->last_ts <= now + 60) {
      const std::string id = w.published_id();
      if (id.empty()) return;
      // Set before the call, so that its failure paths can shorten the hour to 600 s.
      s.next_gateway_check = now + 3600;
      log(w, "tunnel: the gateway refused this PC's tunnel key " + std::to_string(rec->consecutive) +
                 " times in a row - asking the relay whether the PC is still enrolled");
      made = relay_tunnel_check(s, w, id, enrolled, CheckTrigger::gateway_rejections);
    } else {
      // A PC that loses its enrolment waits 5 minutes before its first periodic query.
      s.next_periodic = now + 300;
      return;
    }
  } else {
    // Asking for the owner organisation uses up this tick; a periodic query waits for a later one.
    if (owner_org_check(s, w, now)) return;
    if (s.owner_org && s.owner_org->org == kOrgWithPolling && now >= s.next_periodic) {
      const std::string id = w.published_id();
      if (id.empty()) return;
      if (!s.not_enrolled_logged)
        log(w, "tunnel: not enrolled - asking the relay every 5 min whether this PC is marked as Kelvosa tunnel");
      s.not_enrolled_logged = true;
      made = relay_tunnel_check(s, w, id, enrolled, CheckTrigger::periodic);
    }
  }
  // A token received in this tick is attempted right away instead of on the next tick.
  if (made) after_step(s, w, enrol_step(s, w));
}

}  // namespace setup_service
