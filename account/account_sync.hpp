// The main window's account state: the signed-in session, the status line of the
// account box, and the device sync that runs on worker threads. Workers hand
// their outcome back through one cell; the GUI thread never waits for them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "account/device_sync.hpp"
#include "app/locked.hpp"
#include "contacts/partners/partners.hpp"
#include "net/account_session.hpp"

namespace app_account {

struct Devices {
  std::vector<account::SyncDevice> devices;
  uint64_t synced = 0;
};
struct SignedIn {
  std::string user;
};
struct Expired {};
struct Failed {
  std::string text;
};
using SyncOutcome = std::variant<Devices, SignedIn, Expired, Failed>;
using OutcomeCell = app_core::Locked<std::optional<SyncOutcome>>;

inline constexpr std::chrono::seconds kSyncEvery{120};

struct AccountState {
  std::optional<account::Session> account;
  std::string account_status;
  std::chrono::steady_clock::time_point next_sync{};
  std::shared_ptr<OutcomeCell> sync_outcome = std::make_shared<OutcomeCell>();
  std::shared_ptr<std::atomic<bool>> account_busy = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> sign_in_cancel = std::make_shared<std::atomic<bool>>(false);
};

// Starts one device sync on a detached thread unless one runs; `with_status`
// shows "Gleiche ab …" first.
void start_sync(AccountState& st, const std::string& relay_url, const partners::Book& list, bool with_status,
                std::chrono::steady_clock::time_point now);
// Worker body: runs the sync, posts the outcome, then clears `busy`.
void sync_worker(std::string relay_url, std::string token, std::vector<account::SyncDevice> devices,
                 std::shared_ptr<OutcomeCell> cell, std::shared_ptr<std::atomic<bool>> busy);
// The browser sign-in: a session, or an error; it ends quietly once `cancel` is set.
using SignInFn = std::function<Result<account::Session>(const std::string& relay_url, const std::string& lang,
                                                        const std::atomic<bool>& cancel)>;
// Worker body: waits up to about 4 s for a running sync, signs in, saves the
// session and posts SignedIn (or the write error), then clears `busy`.
void sign_in_worker(SignInFn sign_in, std::string relay_url, std::string lang, std::shared_ptr<std::atomic<bool>> busy,
                    std::shared_ptr<std::atomic<bool>> cancel, std::shared_ptr<OutcomeCell> cell);
// Takes a posted outcome, if any, and applies it to the session, the status and
// the partner list (saved when the merge changed it). A sign-in starts a sync.
void apply_sync_outcome(AccountState& st, const std::string& relay_url, partners::Book& list,
                        std::chrono::steady_clock::time_point now);
// The per-frame part: apply, then start the automatic sync when it is due.
void update(AccountState& st, const std::string& relay_url, partners::Book& list,
            std::chrono::steady_clock::time_point now);

}  // namespace app_account
