/*
 * Closes what a question holds open; emptied fields make a second end_confirmation do nothing.
 */
#include "host/confirm_question.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <utility>

#include "host/consent_files.hpp"

namespace authguard {

void kill_and_wait(int pid) {
  ::kill(pid, SIGKILL);
  int st = 0;
  // A signal can interrupt waitpid; only then is it repeated.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

void clear_incoming_request(const std::string& code, app_core::HostState& shared) {
  if (code.empty()) return;
  shared.incoming_request.with([&](std::optional<app_core::IncomingRequest>& r) {
    if (!r || r->code != code) return;
    // Answer, pending flag and request are reset under the request's lock.
    shared.request_answer.set({});
    shared.request_pending.store(0);
    r.reset();
  });
}

void end_confirmation(OpenQuestion& q) {
  if (auto pid = std::exchange(q.dialog_pid, std::nullopt)) kill_and_wait(*pid);
  if (auto nonce = std::exchange(q.consent_nonce, std::nullopt)) confirmsite::withdraw_request(*nonce);
}

}  // namespace authguard
