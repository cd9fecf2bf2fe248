/*
 * Keeps the signed-in account and the partner list in step with the relay. On the GUI side, update
 * applies a posted outcome and then starts a sync when one is due. Syncs and sign-ins run in
 * worker bodies that get copies and shared pointers, never the AccountState itself. A worker posts
 * its result to the one outcome cell and then clears the busy flag.
 */
#include "account/account_sync.hpp"

#include <thread>

#include "app/i18n.hpp"

namespace app_account {

void sync_worker(std::string relay_url, std::string token, std::vector<account::SyncDevice> devices,
                 std::shared_ptr<OutcomeCell> cell, std::shared_ptr<std::atomic<bool>> busy) {
  auto reply = account::sync_devices(relay_url, token, devices);
  SyncOutcome out;
  if (reply) {
    out = Devices{std::move(reply->devices), partners::unix_now()};
  } else {
    std::string text = reply.error().text();
    // The match relies on the exact text sync_devices gives for a 401, so the two must change
    // together.
    if (text.find("nicht angemeldet") != std::string::npos) out = Expired{};
    else out = Failed{std::move(text)};
  }
  // Posting comes first: whoever finds the flag clear can then also find this outcome in the cell.
  cell->set(std::move(out));
  busy->store(false);
}

void start_sync(AccountState& st, const std::string& relay_url, const partners::Book& list, bool with_status,
                std::chrono::steady_clock::time_point now) {
  if (!st.account) return;
  if (with_status) st.account_status = std::string(i18n::tr("acc.syncing"));
  st.next_sync = now + kSyncEvery;
  std::string token = st.account->token;
  auto devices = account::to_sync_devices(list);
  if (st.account_busy->exchange(true)) return;  // the running sync's outcome will come
  // The worker owns its token and device copies, and the shared pointers keep cell and flag alive
  // even if the AccountState goes first.
  std::thread(sync_worker, relay_url, std::move(token), std::move(devices), st.sync_outcome, st.account_busy).detach();
}

void sign_in_worker(SignInFn sign_in, std::string relay_url, std::string lang, std::shared_ptr<std::atomic<bool>> busy,
                    std::shared_ptr<std::atomic<bool>> cancel, std::shared_ptr<OutcomeCell> cell) {
  for (int i = 0; i < 20 && busy->exchange(true); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  busy->store(true);
  auto session = sign_in(relay_url, lang, *cancel);
  if (!session && cancel->load()) {
    busy->store(false);
    return;
  }
  SyncOutcome out;
  if (!session) out = Failed{session.error().text()};
  else if (auto saved = account::save_session(*session); !saved) out = Failed{saved.error().text()};
  else out = SignedIn{session->user};
  cell->set(std::move(out));
  busy->store(false);
}

void apply_sync_outcome(AccountState& st, const std::string& relay_url, partners::Book& list,
                        std::chrono::steady_clock::time_point now) {
  auto taken = st.sync_outcome->exchange(std::nullopt);
  if (!taken) return;
  if (auto* s = std::get_if<SignedIn>(&*taken)) {
    // The worker saved the session before posting; a failed write leaves us signed out.
    st.account = account::load_session();
    st.account_status = i18n::tr_fmt(i18n::tr("acc.hello"), s->user);
    start_sync(st, relay_url, list, false, now);
    return;
  }
  if (std::holds_alternative<Expired>(*taken)) {
    account::delete_session_file();
    st.account.reset();
    st.account_status = std::string(i18n::tr("acc.expired"));
    return;
  }
  if (auto* f = std::get_if<Failed>(&*taken)) {
    st.account_status = f->text;
    return;
  }
  auto& d = std::get<Devices>(*taken);
  bool changed = account::merge_devices(list, d.devices);
  // An unchanged list is not written, which spares a save on every periodic sync.
  if (changed) {
    account::prune_tombstones(list, partners::unix_now());
    partners::save(list);
  }
  // The account may be gone by the time the outcome arrives; the merge above still counts, but
  // there is no session to stamp.
  if (st.account) {
    st.account->synced = d.synced;
    if (auto saved = account::save_session(*st.account); !saved) {
      // Claiming success when the session could not be kept would hide the fault.
      st.account_status = saved.error().text();
      return;
    }
  }
  st.account_status = std::string(i18n::tr(changed ? "acc.updated" : "acc.uptodate"));
}

void update(AccountState& st, const std::string& relay_url, partners::Book& list,
            std::chrono::steady_clock::time_point now) {
  apply_sync_outcome(st, relay_url, list, now);
  // The flag is tested here as well because start_sync moves next_sync on even when it finds a
  // worker running.
  if (st.account && !st.account_busy->load() && now >= st.next_sync) start_sync(st, relay_url, list, false, now);
}

}  // namespace app_account
