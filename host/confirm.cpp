// Asking a person before an authenticated session starts: the person at this PC
// through a dialog process of our own or the main window, or the users of other
// login sessions through the consent files; after 30 s the consent setting decides.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app/i18n.hpp"
#include "app/logs.hpp"
#include "app/viewer_identity.hpp"
#include "base/files.hpp"
#include "base/thread.hpp"
#include "host/confirm.hpp"
#include "host/confirm_hooks.hpp"
#include "host/confirm_question.hpp"
#include "host/consent_files.hpp"
#include "host/service_bits.hpp"
#include "base/text_format.hpp"
#include "host/session_start.hpp"
#include "platform/child_process.hpp"
#include "security/handshake_msg.hpp"

namespace authguard {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// Measured on auth.clock from the moment the state becomes AwaitConfirmation.
constexpr auto kAnswerTime = std::chrono::seconds(30);
constexpr std::string_view kBrand = "Brenvik Remote";

enum class Decision { None, Allowed, Declined, NoAnswer };

// Kept for the README and the tests; every use is logged.
bool autoconfirm_set() {
  if (!platform::kept_env("VN_AUTOCONFIRM")) return false;
  main::capture_log("auth: VN_AUTOCONFIRM is set - the request is allowed without asking");
  return true;
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The number check keeps a late call from changing a newer request that has taken the slot.
void set_dialog_showing(app_core::HostState& shared, uint64_t number, bool on) {
  shared.incoming_request.with([&](std::optional<app_core::IncomingRequest>& r) {
    if (r && r->number == number) r->dialog_showing = on;
  });
}

// The request's line goes back to what it replaced, unless something else has
// written the status line since.
void restore_status(HostAuth& auth, app_core::HostState& shared) {
  if (!auth.request_status.empty() && shared.status.get() == auth.request_status)
    shared.set_host_status(auth.status_before_request);
  // Once this is empty, a second call leaves the status line alone.
  auth.request_status.clear();
}

// Ends an open question in one place: the request and its answer come off the host state, the
// dialog and consent request are closed, and only then does the session start or the viewer get
// its refusal. The status sent is 2 for declined and 3 for not answered. auth.state must hold
// AwaitConfirmation, otherwise std::get throws.
Outcome decide(HostAuth& auth, Decision d, const ToViewer& to_viewer, app_core::HostState& shared) {
  // A copy, so the session key does not depend on auth.state while start_session works on auth.
  auto pending = std::get<AwaitConfirmation>(auth.state);
  clear_incoming_request(auth.code, shared);
  end_confirmation(auth.asked);
  if (d == Decision::Allowed) {
    main::capture_log("auth: confirmed at the PC");
    return hostside::start_session(auth, pending.session_key, to_viewer, shared);
  }
  restore_status(auth, shared);
  bool declined = d == Decision::Declined;
  main::capture_log(declined ? "auth: declined at the PC" : "auth: confirmation not answered (30 s)");
  if (!send_binary(to_viewer, crypto::auth_status_message(declined ? 2 : 3, 0))) return std::string(kSendFailed);
  return std::string(declined ? "Anfrage abgelehnt" : "Anfrage wurde nicht beantwortet");
}

enum class Whom { Here, OtherSessions, Nobody };

// Outside agent mode the person is here. An agent asks here only if its own session has a user and
// input goes to the desktop "default" in any case. Otherwise one other active session with a user
// name is enough for OtherSessions: with input desktop "x" and one such session the result is
// OtherSessions, with none it is Nobody.
Whom whom_to_ask() {
  ConfirmHooks& h = confirm_hooks();
  if (!h.agent_mode) return Whom::Here;
  uint32_t self = confirmsite::current_session_id();
  std::string user = confirmsite::session_user_name(self);
  std::string desktop = h.input_desktop ? h.input_desktop() : std::string();
  int others = 0;
  for (const auto& s : confirmsite::user_sessions()) {
    // Session 0, the own session and sessions with a blank user name do not count as somebody who
    // could answer.
    if (s.active && s.id != 0 && s.id != self && !base::trim(s.user).empty()) ++others;
  }
  if (ieq(desktop, "default") && !user.empty()) return Whom::Here;
  return others > 0 ? Whom::OtherSessions : Whom::Nobody;
}

}  // namespace

// Opens the question and returns without waiting; poll_confirmation collects the answer later. The
// request is published in the host state first, then written as a consent request, and last the
// viewer is told to wait. std::nullopt means the question is open. When nobody can be asked,
// auto_allow decides at once and no question is opened.
Outcome ask_person(HostAuth& auth, const crypto::Key32& session_key, const hostside::ViewerIdentity& identity,
                   const std::string& code, bool auto_allow, const ToViewer& to_viewer, app_core::HostState& shared) {
  account::ViewerIdentity who = hostside::who_of(identity);
  Whom whom = whom_to_ask();
  if (whom == Whom::Nobody) {
    if (auto_allow) {
      main::capture_log("auth: nobody logged on, auto-allow -> connecting");
      return hostside::start_session(auth, session_key, to_viewer, shared);
    }
    main::capture_log("auth: confirmation needed but nobody is logged on -> refused (nobody_there)");
    if (!send_binary(to_viewer, crypto::auth_status_message(4, 0))) return std::string(kSendFailed);
    return std::string("niemand am Geraet angemeldet, der bestaetigen kann");
  }
  main::capture_log(base::fmt("auth: asking the person at the PC - request from {}{}",
                                  account::ViewerIdentity::log_label(who), ", password ok"));
  // An answer left from an earlier request is removed before the new one becomes visible.
  shared.request_answer.set({});
  auth.code = code;
  auth.shared = &shared;
  app_core::IncomingRequest req;
  req.number = app_core::next_request_number();
  // poll_confirmation accepts an answer only with this number, so it has to be kept beside the
  // code.
  auth.request_number = req.number;
  req.describe = account::ViewerIdentity::describe(who);
  req.code = code;
  req.name = who.name;
  req.email = who.email;
  req.org_name = who.org_name;
  req.org = who.org;
  req.verified = who.verified;
  req.unverified = !who.verified;
  req.asked_at = std::chrono::steady_clock::now();
  req.password_ok = true;
  req.auto_allow = auto_allow;
  std::string describe = req.describe;
  shared.incoming_request.set(std::move(req));
  shared.request_pending.store(1);
  // Must be read before set_host_status below replaces it; restore_status puts it back.
  auth.status_before_request = shared.status.get();
  auth.request_status = base::fmt("{} – {}", i18n::tr_literal("Verbindungsanfrage - bitte bestätigen"), describe);
  shared.set_host_status(auth.request_status);

  confirmsite::Request consent = confirmsite::new_request(who, code);
  consent.auto_allow = auto_allow;
  if (whom == Whom::OtherSessions) {
    if (auto st = confirmsite::write_request(consent); !st) {
      main::capture_log("auth: consent-request.json not written: " + st.error().text());
    } else {
      main::capture_log("auth: nobody at the console - asking the users of the other sessions (RDP)");
      // Set only after the request was written; without a nonce poll_confirmation does not look
      // for an answer file.
      auth.asked.consent_nonce = consent.nonce;
    }
  } else {
    consent.local = true;
    // Stays empty when the dialog runs; any text in it moves the question to the main window.
    std::string why;
    if (auto st = confirmsite::write_request(consent); !st) {
      why = st.error().text();
    } else if (autoconfirm_set()) {
      why = "own dialog only on Windows";
    } else {
      auto& start = confirm_hooks().start_dialog;
      Result<int> pid = start ? start(consent.nonce, consent.code) : base::fail("no dialog");
      if (pid) {
        main::capture_log(base::fmt("auth: confirmation dialog started (pid {})", *pid));
        // A dialog still held from an earlier question is ended and waited for here, because its
        // pid is lost once it is replaced.
        if (auto old = std::exchange(auth.asked.dialog_pid, *pid)) kill_and_wait(*old);
        auth.asked.consent_nonce = consent.nonce;
        set_dialog_showing(shared, auth.request_number, true);
      } else {
        why = pid.error().text();
      }
    }
    if (!why.empty()) {
      main::capture_log(base::fmt("auth: confirmation dialog not started ({}) - asking in the main window", why));
      // No dialog will answer this request, and consent_nonce stays unset, so the answer has to
      // come through the host state.
      confirmsite::withdraw_request(consent.nonce);
      tray::show_main_window();
    }
    tray::notify(kBrand, i18n::tr_fmt("Verbindungsanfrage von {}", describe));
  }
  if (!send_binary(to_viewer, crypto::auth_waiting_message())) return std::string(kSendFailed);
  // The secret is overwritten while its state still exists; the next line replaces that state.
  if (auto* p = std::get_if<AwaitProof>(&auth.state)) p->secret.fill(0);
  // The 30 s start here, after the waiting message has gone out, not at req.asked_at.
  auth.state = AwaitConfirmation{auto_allow, session_key, auth.clock->now()};
  return std::nullopt;
}

// Called repeatedly while the question is open. It looks at the host state's answer, then the
// dialog's exit code, then the consent file, and last the clock; the first one that decides wins.
// std::nullopt means keep waiting, and it is also the result when no confirmation is pending.
Outcome poll_confirmation(HostAuth& auth, const ToViewer& to_viewer, app_core::HostState& shared) {
  auto* pending = std::get_if<AwaitConfirmation>(&auth.state);
  if (!pending) return std::nullopt;
  if (autoconfirm_set()) return decide(auth, Decision::Allowed, to_viewer, shared);
  bool to_timeout = false;
  if (!auth.code.empty()) {
    // The slot may hold another request by now, so the code is compared as well as the number
    // below.
    bool same = shared.incoming_request.with(
        [&](const std::optional<app_core::IncomingRequest>& r) { return r && r->code == auth.code; });
    app_core::RequestAnswer given = shared.request_answer.get();
    // Only the answer given to this request counts.
    if (same && given.number == auth.request_number) {
      if (given.answer == 1) return decide(auth, Decision::Allowed, to_viewer, shared);
      if (given.answer == 2) return decide(auth, Decision::Declined, to_viewer, shared);
      // Any other value, such as 3, skips the dialog and the consent file in this poll and leaves
      // the decision to the clock.
      to_timeout = given.answer != 0;
    }
  }
  if (!to_timeout && auth.asked.dialog_pid) {
    bool ended = false;
    std::optional<int> code = dialog_exit(*auth.asked.dialog_pid, ended);
    if (ended) {
      // dialog_exit has already collected the process, so the pid must be forgotten before decide,
      // or end_confirmation would kill and wait for a number that may belong to another process.
      auth.asked.dialog_pid.reset();
      // Exit code 6 allows and 7 declines. With any other code, or none after a signal, the
      // question stays open, and the consent file is still read below.
      if (code == 6) return decide(auth, Decision::Allowed, to_viewer, shared);
      if (code == 7) return decide(auth, Decision::Declined, to_viewer, shared);
      main::capture_log(base::fmt("auth: confirmation dialog ended without answer ({}) - asking in the main window",
                                      code ? "Some(" + std::to_string(*code) + ")" : std::string("None")));
      set_dialog_showing(shared, auth.request_number, false);
      tray::show_main_window();
    }
  }
  if (!to_timeout && auth.asked.consent_nonce) {
    if (auto a = confirmsite::read_answer(*auth.asked.consent_nonce)) {
      return decide(auth, *a ? Decision::Allowed : Decision::Declined, to_viewer, shared);
    }
  }
  // Asked at 100 s, a poll at 129 s still waits and one at 130 s decides.
  if (auth.clock->now() - pending->asked_at < kAnswerTime) return std::nullopt;
  if (pending->auto_allow) {
    main::capture_log("auth: no answer in 30 s, auto-allow -> connecting");
    // pending points into auth.state, so the key is copied before start_session gets auth.
    auto key = pending->session_key;
    clear_incoming_request(auth.code, shared);
    end_confirmation(auth.asked);
    return hostside::start_session(auth, key, to_viewer, shared);
  }
  return decide(auth, Decision::NoAnswer, to_viewer, shared);
}

// Takes an open question back without sending the viewer anything. Unlike decide, it gives the
// dialog time to close by itself instead of killing it. auth.state is left as it is.
bool cancel_confirmation(HostAuth& auth, app_core::HostState& shared) {
  if (!std::holds_alternative<AwaitConfirmation>(auth.state)) return false;
  clear_incoming_request(auth.code, shared);
  // std::exchange empties the field, so a later end_confirmation finds nothing left to withdraw.
  // The cancel mark is written before the request is withdrawn, both in the same folder.
  if (auto nonce = std::exchange(auth.asked.consent_nonce, std::nullopt); nonce && !nonce->empty()) {
    fs::path folder = confirmsite::exchange_dir();
    (void)confirmsite::write_cancel_at(folder, *nonce);
    confirmsite::withdraw_request_at(folder, *nonce);
  }
  if (auto pid = std::exchange(auth.asked.dialog_pid, std::nullopt)) reap_consent_prompt(*pid);
  std::string text(i18n::tr_literal("Fernsteuerungsanfrage abgebrochen"));
  tray::notify(kBrand, text);
  shared.set_host_status(text);
  return true;
}

}  // namespace authguard
