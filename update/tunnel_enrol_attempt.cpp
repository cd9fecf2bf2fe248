// The enrol step of the auto-enrol job: expiry, due time, one attempt with its
// lines, and the job's end or its next try with back-off.
#include <algorithm>

#include "base/files.hpp"
#include "base/json.hpp"
#include "update/tunnel_enrol_attempt.hpp"

namespace setup_service {

using nlohmann::json;

namespace {

constexpr std::string_view kBy = "ondara service";

void log(const AutoEnrolWorld& w, const std::string& line) {
  if (w.log) w.log(line);
}

void audit(const AutoEnrolWorld& w, std::string_view event, json detail) {
  detail["by"] = kBy;
  if (w.audit) w.audit(event, detail);
}

// Ends the life of the job object, so references into it, such as job in enrol_step, must not be
// used afterwards. Deleting the stored copy keeps a restart from taking the job up again.
void drop_job(AutoEnrolState& s, const AutoEnrolWorld& w) {
  s.job.reset();
  if (w.delete_job) w.delete_job();
}

// The log line gets the long text with the manual fallback, while the returned text holds just
// step and cause; enrol_step searches that one for signs of a used token and audits it.
AttemptOutcome fail_attempt(std::vector<std::string>& lines, std::string_view what, const std::string& cause) {
  std::string error = std::string(what) + ": " + cause;
  lines.push_back("WARN  tunnel auto-enrol failed - " + error +
                  " (remote support is installed anyway; manual fallback: \"od-tunnel enrol <admin ticket>\" as "
                  "administrator, see INSTALL-UPDATE.md)");
  return {AttemptOutcome::Kind::Failed, std::move(error)};
}

// A service that is not registered has no state and counts as not active.
bool active(const std::optional<SvcState>& st) { return st && st->auto_start && st->running; }

// Empty when the job is to be discarded (no PC id).
std::optional<AttemptOutcome> run_attempt(const TunnelJob& job, const AutoEnrolWorld& w,
                                          std::vector<std::string>& lines) {
  const std::string id(base::trim(job.id));
  if (id.empty()) return std::nullopt;
  lines.push_back("tunnel: setup key carries a tunnel enrol token (organisations " + orgs_text(job.orgs) +
                  ") - enrolling OndaraTunnel for PC " + id);
  // If the install or the wait for the id fails, the attempt ends before od-tunnel is given the
  // token, so a retry can still use it.
  auto inst = w.install_inactive();
  switch (inst.kind) {
    case TunnelInstallOutcome::Kind::AlreadyInstalled:
      lines.push_back("tunnel: OndaraTunnel already installed");
      break;
    case TunnelInstallOutcome::Kind::Failed:
      return fail_attempt(lines, "install OndaraTunnel", inst.text);
    case TunnelInstallOutcome::Kind::Installed:
      lines.push_back("tunnel: " + inst.text);
      break;
  }
  if (auto st = w.wait_for_id(id); !st) return fail_attempt(lines, "PC id not published for od-tunnel", st.error().text());
  const bool rekey = w.enrolled();
  if (rekey) lines.push_back("tunnel: PC was enrolled before - new device key (--rekey)");
  auto enrol = run_enrol(std::string(base::trim(job.token)), rekey, w.run_tunnel);
  if (!enrol) {
    lines.push_back("WARN  tunnel: od-tunnel enrol: " + enrol.error().text());
  } else {
    std::string_view out = enrol->output;
    while (!out.empty()) {
      const size_t nl = out.find('\n');
      std::string_view line = base::trim(out.substr(0, nl));
      if (!line.empty()) lines.push_back("tunnel:   " + std::string(line));
      // Without the npos case, npos + 1 would wrap to 0 and the last line would be read again
      // without end.
      out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    }
    if (!enrol->active) lines.push_back("tunnel: enrolled, but od-tunnel reported the service as NOT active (exit 3)");
  }
  // Checked whatever the command said: an earlier enrolment may still need its service.
  bool is_active = false;
  std::string reason;
  const bool enrolled_now = w.enrolled();
  const auto state = w.service_state();
  if (!enrolled_now) {
    reason = "config.json / device key missing - not enrolled";
  } else if (!state) {
    reason = "OndaraTunnel is not registered";
  } else if (active(state)) {
    lines.push_back("tunnel: OndaraTunnel checked: automatic, running");
    is_active = true;
  } else {
    // active() was false, so a service with automatic start can only be stopped here.
    const char* name = state->auto_start ? "automatic but stopped"
                       : state->running  ? "start type DEMAND"
                                         : "start type DEMAND and stopped";
    lines.push_back("tunnel: OndaraTunnel is " + std::string(name) + " on an enrolled PC - activating");
    auto act = w.activate();
    if (!act) {
      reason = "activate: " + act.error().text();
    } else {
      lines.push_back("tunnel:   " + output_summary(*act));
      // A successful activate is not taken as proof; the service state is read again and decides.
      const auto again = w.service_state();
      if (active(again)) {
        lines.push_back("OK    OndaraTunnel activated (automatic, running)");
        is_active = true;
      } else {
        reason = "activate reported success, but the service is " + debug_text(again);
      }
    }
  }
  // A failed command outranks a running service, which may belong to an earlier enrolment. The
  // checks above still ran, so that service was activated if it needed it.
  if (!enrol) return fail_attempt(lines, "od-tunnel enrol", enrol.error().text());
  if (is_active) {
    lines.push_back("OK    tunnel enrolled, OndaraTunnel automatic + running (targets follow the signed allow-list "
                    "once an operator confirmed the ports)");
    return AttemptOutcome{AttemptOutcome::Kind::Enrolled, {}};
  }
  lines.push_back("WARN  tunnel enrolled, but OndaraTunnel is not active: " + reason +
                  " - the Ondara service retries every 10 minutes; manual: \"od-tunnel activate\" as administrator");
  // This ends the job as well: the token has done its work, and only the service is left to start.
  return AttemptOutcome{AttemptOutcome::Kind::EnrolledInactive, reason};
}

// Meant for results of confirm_earlier_enrol, which never returns Failed; a Failed passed in would
// come out as EnrolledInactive.
StepEnd end_of(const AttemptOutcome& o) {
  return o.kind == AttemptOutcome::Kind::Enrolled ? StepEnd::Enrolled : StepEnd::EnrolledInactive;
}

// Compares a lower-case copy, so the case of the message does not matter. The unsigned char
// parameter is needed because tolower is undefined for negative char values.
bool says_used(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text.find("ticket_used") != std::string::npos || text.find("token_used") != std::string::npos ||
         text.find("already used") != std::string::npos;
}

}  // namespace

// Ends a job whose token was already turned into an enrolment by an attempt that did not report
// success. No token is sent again; the service is checked and, if needed, activated. The job is
// dropped whether or not the service came up.
AttemptOutcome confirm_earlier_enrol(AutoEnrolState& s, const AutoEnrolWorld& w, uint32_t attempts,
                                     std::string_view note) {
  log(w, "tunnel: PC was enrolled by an earlier attempt of this job (" + std::string(note) +
             ") - checking OndaraTunnel only");
  bool is_active = active(w.service_state());
  std::string reason;
  if (!is_active) {
    auto act = w.activate();
    // The assignment inside the condition is intended: it reads the state again after activate and
    // keeps the result for the lines below.
    if (!act) reason = "activate: " + act.error().text();
    else if (!(is_active = active(w.service_state()))) reason = "activate reported success, service still not active";
  }
  if (is_active)
    log(w, "OK    tunnel enrolled, OndaraTunnel automatic + running");
  else
    log(w, "WARN  tunnel enrolled, but OndaraTunnel is not active: " + reason +
               " - the Ondara service retries every 10 minutes");
  audit(w, "auto_enrol_done",
        {{"result", is_active ? "enrolled" : "enrolled_inactive"}, {"attempts", attempts}, {"note", note}});
  drop_job(s, w);
  if (is_active) return {AttemptOutcome::Kind::Enrolled, {}};
  return {AttemptOutcome::Kind::EnrolledInactive, reason};
}

// Polls until the state text names this PC. The wanted id is reduced to its digits, so "123 456"
// matches a published "123456", whereas the published one is only trimmed. An id without digits
// never matches and fails after all 90 rounds; their length is set by pause.
Status wait_for_published_id(const std::string& id, const std::function<std::optional<std::string>()>& read_state,
                             const std::function<void()>& pause) {
  std::string digits;
  for (char c : id)
    if (c >= '0' && c <= '9') digits += c;
  for (int i = 0; i < 90; ++i) {
    if (auto text = read_state(); text && !digits.empty()) {
      // Text that does not parse, such as a half-written file, counts as not published yet and is
      // read again in the next round.
      json j = json::parse(*text, nullptr, false);
      std::string got;
      if (j.is_object()) {
        auto it = j.find("id");
        // The id may also be a JSON number; dump gives its decimal digits for the comparison.
        if (it != j.end() && it->is_string()) got = std::string(base::trim(it->get<std::string>()));
        else if (it != j.end() && (it->is_number_unsigned() || it->is_number_integer())) got = it->dump();
      }
      if (got == digits) return base::ok();
    }
    pause();
  }
  return base::fail("state.json does not carry id " + id + " after 90 s");
}

// Exit 3 counts as enrolled with an inactive service; treating it as an error would start a retry
// with a token already used. For other codes the error carries the program's output, which is
// where says_used can find its phrases.
Result<EnrolRun> run_enrol(const std::string& token, bool rekey,
                           const std::function<Result<TunnelRun>(const std::vector<std::string>&)>& run) {
  std::vector<std::string> args = {"enrol", token};
  if (rekey) args.push_back("--rekey");
  auto r = run(args);
  if (!r) return std::unexpected(r.error());
  if (r->exit_code == 0) return EnrolRun{r->output, true};
  if (r->exit_code == 3) return EnrolRun{r->output, false};
  return base::fail("exit " + exit_code_text(r->exit_code) + ": " + std::string(base::trim(r->output)));
}

// Moves the job on by at most one attempt. Pending means there is no job, it is not due, or a
// retry is planned; with every other result the job has been dropped from memory and storage.
StepEnd enrol_step(AutoEnrolState& s, const AutoEnrolWorld& w) {
  if (!s.job) return StepEnd::Pending;
  TunnelJob& job = *s.job;
  uint64_t now = unix_now(w);
  if (now >= job.exp) {
    // An attempt may have enrolled the PC without reporting it. A device key made since the claim
    // shows this, so the expired token is then no failure.
    if (job.attempts > 0 && w.device_key_since(job.claimed_at))
      return end_of(confirm_earlier_enrol(s, w, job.attempts, "token expired meanwhile"));
    log(w, "WARN  tunnel: enrol token expired after " + std::to_string(job.attempts) +
               " attempt(s) - re-run setup with a new key or enrol manually (\"od-tunnel enrol <admin ticket>\" as "
               "administrator); remote support is installed");
    audit(w, "auto_enrol_token_expired", {{"attempts", job.attempts}});
    drop_job(s, w);
    return StepEnd::Expired;
  }
  if (now < job.next_try) return StepEnd::Pending;
  // Counted and stored before the attempt runs, so one cut short by a service stop still counts
  // after the restart.
  ++job.attempts;
  (void)w.store_job(job);
  audit(w, "auto_enrol_attempt", {{"attempt", job.attempts}});
  std::vector<std::string> lines;
  auto outcome = run_attempt(job, w, lines);
  for (const auto& l : lines) log(w, l);
  if (!outcome) {
    drop_job(s, w);
    return StepEnd::Discarded;
  }
  switch (outcome->kind) {
    case AttemptOutcome::Kind::Enrolled:
      audit(w, "auto_enrol_done", {{"result", "enrolled"}, {"attempts", job.attempts}});
      drop_job(s, w);
      return StepEnd::Enrolled;
    case AttemptOutcome::Kind::EnrolledInactive:
      audit(w, "auto_enrol_done",
            {{"result", "enrolled_inactive"}, {"reason", outcome->text}, {"attempts", job.attempts}});
      drop_job(s, w);
      return StepEnd::EnrolledInactive;
    case AttemptOutcome::Kind::Failed:
      break;
  }
  const std::string& error = outcome->text;
  // A used token is good news only if an earlier attempt of this job could have spent it, hence
  // more than one attempt and a device key newer than the claim.
  if (job.attempts > 1 && says_used(error) && w.device_key_since(job.claimed_at))
    return end_of(confirm_earlier_enrol(s, w, job.attempts, "token consumed by the earlier attempt"));
  // Read again, because the attempt itself may have taken minutes of the token's life.
  now = unix_now(w);
  // Waits 30 s, then 60 s, then 120 s. attempts is at least 1 here, so the subtraction cannot
  // wrap.
  const uint64_t pause = 30ull << std::min<uint32_t>(job.attempts - 1, 2);
  // Gives up after the fifth attempt, or earlier when the next one would not start before expiry.
  // With attempts that fail at once they fall at 0, 30, 90, 210 and 330 s; a token valid for 300 s
  // ends after the fourth, as 210 + 120 is past 300.
  if (job.attempts > 4 || now + pause >= job.exp) {
    log(w, "WARN  tunnel: auto-enrol given up after " + std::to_string(job.attempts) + " attempt(s): " + error +
               " - re-run setup with a new key or enrol manually (\"od-tunnel enrol <admin ticket>\" as administrator)");
    audit(w, "auto_enrol_failed", {{"reason", error}, {"attempts", job.attempts}});
    drop_job(s, w);
    return StepEnd::GivenUp;
  }
  job.next_try = now + pause;
  if (auto st = w.store_job(job); !st)
    log(w, "WARN  tunnel: enrol job not updated (" + st.error().text() + ") - retry from memory");
  log(w, "tunnel: auto-enrol attempt " + std::to_string(job.attempts) + " failed - next try in " +
             std::to_string(pause) + " s (token valid for another " +
             std::to_string(job.exp > now ? job.exp - now : 0) + " s)");
  audit(w, "auto_enrol_retry", {{"reason", error}, {"attempt", job.attempts}, {"in_s", pause}});
  return StepEnd::Pending;
}

}  // namespace setup_service
