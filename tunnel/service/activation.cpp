/*
 * Brings the installed service to RUNNING through the abstract Scm and turns the result into user
 * text and an audit record. activate_with calls decide, which checks, configures, starts and then
 * polls, leaving at the first step that fails with that step's Failure alternative; text, reason
 * and audit_entry read the same variant. exit_code_of and describe_exit are two ends of one code:
 * the first encodes the body's result, the second words it when decide finds the service stopped.
 */
#include "tunnel/service/activation.hpp"

#include "base/json.hpp"
#include "base/overload.hpp"

namespace activation {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using base::Overload;

// The result follows the number inside text's parentheses, so it brings its own ": ". Code 1060
// gives "(win32 1060: service not installed)", an unlisted code just the number.
std::string start_hint(uint32_t code) {
  switch (code) {
    case 5: return ": access denied";
    case 1053: return ": the service did not answer the SCM in time";
    case 1058: return ": service disabled";
    case 1060: return ": service not installed";
    case 1069: return ": logon failure of NT SERVICE\\OndaraTunnel";
    default: return "";
  }
}

// 10 to 12 are the codes prepare hands to start_failure, and 20 is exit_code_of's code for other
// errors; a new code there needs its text here.
std::string specific_text(uint32_t code) {
  switch (code) {
    case 10: return "config.json unreadable or invalid";
    case 11: return "device key / certificate unreadable (folder ACL? DPAPI?)";
    case 12: return "service setup failed (allow-list settings / runtime)";
    case 20: return "tunnel agent ended with an error";
    default: return "unknown service-specific error";
  }
}

Outcome decide(Scm& scm, std::chrono::nanoseconds limit) {
  if (!scm.elevated()) return std::unexpected(NotElevated{});
  if (!scm.enrolled()) return std::unexpected(NotEnrolled{});
  // The first change, made only after both checks. It is not undone later, so a failed start
  // leaves the service on automatic.
  if (auto r = scm.set_auto(); !r) return std::unexpected(Config{r.error().op, r.error().code});
  bool already = false;
  if (auto r = scm.start(); !r) {
    // Already running is no failure, but the state still has to pass the loop below.
    if (r.error() != kAlreadyRunning) return std::unexpected(StartFailed{r.error()});
    already = true;
  }
  auto st = scm.status();
  std::chrono::nanoseconds waited{0};
  for (;;) {
    if (!st) return std::unexpected(Query{st.error()});
    if (st->state == kStopped) return std::unexpected(StoppedImmediately{st->win32, st->specific});
    if (st->state == kRunning)
      return Activated{uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()), already};
    // Tested after the state, so a service RUNNING at the last look still counts. waited adds up
    // the sleeps only: a limit of 1 s gives looks at 0, 250, 500, 750 and 1000 ms, then Timeout.
    if (waited >= limit) return std::unexpected(Timeout{st->state});
    scm.sleep(250ms);
    waited += 250ms;
    st = scm.status();
  }
}

}  // namespace

std::string text(const Failure& f) {
  return std::visit(
      Overload{
          [](const NotElevated&) -> std::string { return "administrator rights needed"; },
          [](const NotEnrolled&) -> std::string {
            return "not enrolled (config.json + device key missing) - tunnel stays inactive";
          },
          [](const Config& c) { return c.op + " failed (win32 " + std::to_string(c.code) + ")"; },
          [](const StartFailed& s) {
            return "StartService failed (win32 " + std::to_string(s.code) + start_hint(s.code) + ")";
          },
          [](const StoppedImmediately& s) {
            return "service stopped right after the start: " + describe_exit(s.win32, s.specific) + " - see audit.log";
          },
          [](const Timeout& t) { return "service not RUNNING after the wait (state " + std::to_string(t.state) + ")"; },
          [](const Query& q) { return "QueryServiceStatus failed (win32 " + std::to_string(q.code) + ")"; },
      },
      f);
}

std::string reason(const Failure& f) {
  // Indexed by the variant's position, so the order must follow Failure's alternatives:
  // StartFailed is index 3, "start failed".
  static const char* const kReasons[] = {"not elevated",        "not enrolled",           "set automatic failed",
                                         "start failed",        "stopped immediately",    "not running after wait",
                                         "status query failed"};
  return kReasons[f.index()];
}

Outcome activate_with(Scm& scm, std::chrono::nanoseconds limit, std::string_view by, const AuditFn& audit) {
  Outcome out = decide(scm, limit);
  auto [event, detail] = audit_entry(out, by);
  audit(event, detail);
  return out;
}

std::pair<std::string, json> audit_entry(const Outcome& outcome, std::string_view by) {
  if (outcome)
    return {"service_activated",
            {{"already_running", outcome->already_running},
             {"by", by},
             {"start", "Auto"},
             {"state", "running"},
             {"waited_ms", outcome->waited_ms}}};
  const Failure& f = outcome.error();
  json d = {{"by", by}, {"error", text(f)}, {"reason", reason(f)}};
  // The catch-all takes the alternatives without a Win32 code, so Timeout's state appears only
  // inside the error text.
  std::visit(Overload{[&](const Config& c) { d["win32"] = c.code; },
                      [&](const StartFailed& s) { d["win32"] = s.code; },
                      [&](const StoppedImmediately& s) {
                        d["win32"] = s.win32;
                        d["service_exit"] = s.specific;
                      },
                      [&](const Query& q) { d["win32"] = q.code; }, [](const auto&) {}},
             f);
  return {"service_activate_failed", d};
}

// kServiceSpecific sends the reader to the second number: start failure 11 becomes {1066, 11}, an
// error without a start failure {1066, 20}.
std::pair<uint32_t, uint32_t> exit_code_of(const BodyResult& r) {
  if (r) return {0, 0};
  if (r.error().start_failure) return {kServiceSpecific, r.error().start_failure->code};
  return {kServiceSpecific, 20};
}

std::string describe_exit(uint32_t win32, uint32_t specific) {
  if (win32 == 0) return "service exited with code 0 (it found no enrolment)";
  if (win32 == kServiceSpecific) return "service exit " + std::to_string(specific) + ": " + specific_text(specific);
  return "service exit win32 " + std::to_string(win32);
}

}  // namespace activation
