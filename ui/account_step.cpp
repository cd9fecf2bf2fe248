#include "ui/account_step.hpp"

#include "account/account_sync.hpp"
#include "ui/app.hpp"

namespace app_account {

namespace {

std::optional<std::string> token_of(const AccountState& st) {
  if (!st.account || st.account->token.empty()) return std::nullopt;
  return st.account->token;
}

// The window's one list: the sync changes and saves it in place.
template <class F>
void with_partner_list(app_core::App& app, F&& f) {
  if (!app.partners.list) app.partners.list = std::make_shared<partners::Book>(partners::load());
  f(*app.partners.list);
}

}  // namespace

void frame_step(app_core::App& app) {
  AccountState& st = *app.account.state;
  const auto now = app.now();
  bool posted = st.sync_outcome->with([](const auto& v) { return v.has_value(); });
  bool due = st.account && !st.account_busy->load() && now >= st.next_sync;
  if (!posted && !due) return;
  auto before = token_of(st);
  with_partner_list(app, [&](partners::Book& list) { update(st, app.shared->relay_url, list, now); });
  // Sign-in and expiry change who is signed in; the pages read the token.
  if (auto after = token_of(st); after != before) app.account.session_token = after;
}

void sync_now(app_core::App& app, bool with_status) {
  AccountState& st = *app.account.state;
  with_partner_list(app, [&](partners::Book& list) {
    start_sync(st, app.shared->relay_url, list, with_status, app.now());
  });
}

bool busy(const app_core::App& app) { return app.account.state->account_busy->load(); }

}  // namespace app_account
