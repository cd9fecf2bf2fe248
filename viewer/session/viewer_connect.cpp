/*
 * Runs sessions one after another and reports through the shared state. A partner that was never
 * reached live ends the loop at once; after a live session, non-final endings are retried with
 * growing pauses. A stop request returns without a final text and leaves loop_ended at 0.
 */
#include "viewer/session/viewer_connect.hpp"

#include <algorithm>

#include "app/i18n.hpp"
#include "app/logs.hpp"

namespace viewer {

using K = EndReason::Kind;
using namespace std::chrono_literals;

// The cap also keeps the shift small: attempt 4 gives 16, and from 5 on it is 30.
uint32_t retry_pause_seconds(uint32_t attempt) { return attempt >= 5 ? 30u : (1u << attempt); }

namespace {

std::string filled(std::string_view key, std::string arg) {
  std::string a[] = {std::move(arg)};
  return i18n::fill(i18n::tr(key), a);
}

// The text shown when the loop gives up. A network error's detail goes to the
// log line of the ending only.
std::string final_text(const EndReason& r, bool gave_up_after_retries) {
  if (gave_up_after_retries) return std::string(i18n::tr("viewer.gave_up"));
  switch (r.kind) {
    case K::Locked: return r.seconds ? filled("viewer.err.locked", std::to_string(r.seconds)) : std::string(i18n::tr("viewer.err.locked_nosecs"));
    default: return std::string(i18n::tr(end_reason_key(r)));
  }
}

}  // namespace

void connect_loop(std::string partner_id, Credential credential, std::shared_ptr<app_core::HostState> shared,
                  LoopOptions options, std::stop_token stop) {
  auto clock = options.clock ? options.clock : base::system_clock();
  SessionRunner run = options.run;
  if (!run) {
    ViewerContext ctx{shared, options.relay_url.empty() ? shared->relay_url : options.relay_url, options.session};
    run = [ctx](std::string_view id, const Credential& c, std::stop_token st) { return run_session(id, ctx, c, st); };
  }

  shared->loop_ended.store(0);
  uint32_t attempt = 0;
  bool been_live = false;
  EndReason reason;
  for (;;) {
    shared->loop_running.store(1);
    show_status(*shared, options.session, attempt == 0 ? i18n::tr_fmt("Verbinde mit {} ...", partner_id)
                                    : i18n::tr_fmt("Verbinde neu mit {} ...", partner_id));
    SessionResult result = run(partner_id, credential, stop);

    // Reads and clears the flag in one step. This cleanup precedes the stop test, so a stopped
    // loop leaves no live flag, transfer or outgoing entry behind.
    bool live = shared->live.exchange(0) != 0;
    shared->file_transfers.set(nullptr);
    shared->outgoing.set(std::nullopt);
    if (stop.stop_requested()) {
      shared->loop_running.store(0);
      return;
    }
    // A session that returns without an error counts as Closed, which is not final and may be
    // retried.
    reason = result ? EndReason::of(K::Closed) : result.error();
    main::capture_log("viewer ended: " + end_reason_text(reason) + " (live: " + (live ? "true" : "false") + ")");

    if (live) {
      been_live = true;
      // Each session that got live restores the full set of retries, starting again with a pause
      // of one second.
      attempt = 0;
    } else if (!been_live) {
      break;
    }
    // Without a live session in between, the six pauses of 1, 2, 4, 8, 16 and 30 seconds add up to
    // 61 before the loop gives up.
    if (end_reason_final(reason) || attempt >= kMaxRetries) break;
    uint32_t pause = retry_pause_seconds(attempt);
    ++attempt;
    for (uint32_t s = pause; s >= 1; --s) {
      std::string args[] = {std::to_string(s), std::to_string(attempt), std::to_string(kMaxRetries)};
      show_status(*shared, options.session, i18n::fill(i18n::tr("viewer.reconnecting"), args));
      // Sleeping in single seconds updates the countdown and lets a stop request take effect
      // within about a second.
      clock->sleep_for(1s);
      if (stop.stop_requested()) {
        shared->loop_running.store(0);
        return;
      }
    }
  }

  shared->loop_running.store(0);
  shared->picture.set(std::nullopt);
  shared->loop_ended.store(1);
  std::string text = final_text(reason, been_live && attempt >= kMaxRetries);
  // A refused ticket leads to a password request for this partner instead of an error.
  if (credential.kind == Credential::Kind::Ticket && reason.kind == K::WrongPassword) {
    shared->password_request.set(partner_id);
    show_status(*shared, options.session, std::string(i18n::tr("start.pw_needed")));
    return;
  }
  // Relies on the declared order of the kinds: Offline to HostUnverified are recorded, later ones
  // are not.
  if (!been_live && uint8_t(reason.kind) <= uint8_t(K::HostUnverified)) shared->last_error.set(text);
  show_status(*shared, options.session, std::move(text));
}

}  // namespace viewer
