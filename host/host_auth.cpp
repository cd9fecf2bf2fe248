/*
 * Carries one incoming request from its numbering to the release of everything its session held.
 * drop looks at the flags, slots and state one by one, so it works for a request still unanswered
 * as well as for a running session, and the destructor calls it too. The identity helpers first
 * turn the relay's statement into an account identity, so labels and log texts rest on the same
 * check.
 */
#include "host/host_auth.hpp"

#include "base/json.hpp"
#include "host/display_modes.hpp"
#include "host/hostbar_registry.hpp"
#include "host/session_start.hpp"
#include "net/codec.hpp"
#include "security/digest.hpp"

namespace hostside {

bool MsgSink::operator()(const proto::Msg& m) const { return tx_.send(proto::encode(m)); }

account::ViewerIdentity who_of(const ViewerIdentity& id) {
  // The relay's statement read by the one rule for it: unverified or empty gives nobody.
  nlohmann::json v = {{"verified", id.verified}, {"name", id.name}, {"email", id.email}, {"org_name", id.org_name}};
  if (id.org) v["org"] = *id.org;
  return account::ViewerIdentity::from_message(nlohmann::json{{"viewer", std::move(v)}})
      .value_or(account::ViewerIdentity{});
}

std::string identity_label(const ViewerIdentity& id) { return account::ViewerIdentity::label(who_of(id)); }

std::string identity_describe(const ViewerIdentity& id) { return account::ViewerIdentity::describe(who_of(id)); }

std::string identity_log_label(const ViewerIdentity& id) { return account::ViewerIdentity::log_label(who_of(id)); }

}  // namespace hostside

namespace authguard {

std::atomic<uint64_t> live_session_count{0};

namespace {

std::atomic<uint64_t> next_session_no{1};

void wipe_proof_state(AuthState& s) {
  // Overwritten in place, since destroying the variant would leave the secret's bytes in memory.
  if (auto* p = std::get_if<AwaitProof>(&s)) crypto::wipe(p->secret);
}

}  // namespace

HostAuth::HostAuth(std::string req, std::shared_ptr<base::Clock> c)
    : requester(std::move(req)), session_no(next_session_no.fetch_add(1)), clock(std::move(c)) {
  started = clock->now();
  cells->pacing->start = started;
}

HostAuth::~HostAuth() { drop(); }

void HostAuth::drop() {
  if (dropped_) return;
  dropped_ = true;
  // A second session still shows the changed mode; only the last one puts it back.
  if (restores_display && !(counts_as_remote && live_session_count.load() >= 2)) {
    (void)hostside::restore_display_mode(cells->monitor.load());
  }
  cells->ended.store(true);
  if (shared && std::holds_alternative<AwaitConfirmation>(state)) clear_incoming_request(code, *shared);
  end_confirmation(asked);
  if (registry_slot) hostbar::session_ended(*registry_slot);
  registry_slot.reset();
  if (counts_as_remote) {
    counts_as_remote = false;
    live_session_count.fetch_sub(1);
  }
  if (holds_voice_link) {
    holds_voice_link = false;
    // The own reference goes first; only then is the process's one link released for another
    // session.
    voice.reset();
    hostside::release_voice_link();
  }
  wipe_proof_state(state);
  input_tx.reset();
  out_tx.reset();
  cipher.reset();
}

}  // namespace authguard
