// The settings page's rollout section: a signed-in user makes one-time setup
// links for new PCs, sees the links that still wait and the PCs that came, and
// copies or revokes a link. Relay calls run as the jobs of account/setup_codes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "account/setup_codes.hpp"
#include "base/clock.hpp"

namespace app_account {

struct DeployState {
  std::string password;
  std::string name_hint;
  int32_t max_uses = 1;  // 0 = no limit, else 1..25
  bool unattended = false;
  std::string code, link, status;
  std::vector<account::SetupPending> pending;
  std::vector<account::SetupClaimed> claimed;
  base::Clock::time_point next_poll{};
  std::shared_ptr<account::SetupBusy> busy = std::make_shared<account::SetupBusy>(false);
  std::shared_ptr<account::SetupSlot> outcome = std::make_shared<account::SetupSlot>();
  std::set<std::string> known_claimed;
  bool known_ready = false;
};
// A fresh state: the given password, the first poll due at `now`.
DeployState make_deploy_state(std::string password, base::Clock::time_point now);

// What the section reaches outside itself; tests put fakes in.
struct RolloutServices {
  std::shared_ptr<base::Clock> clock = base::system_clock();
  std::function<bool(const std::string&)> copy;  // true when the text is on the clipboard
  std::function<bool(std::string relay, std::string token, std::string password, std::string name_hint,
                     uint32_t max_uses, std::string consent, std::shared_ptr<account::SetupSlot>,
                     std::shared_ptr<account::SetupBusy>)>
      start_create = account::start_create;
  std::function<bool(std::string relay, std::string token, std::shared_ptr<account::SetupSlot>,
                     std::shared_ptr<account::SetupBusy>)>
      start_inbox = account::start_inbox;
  std::function<void(std::string relay, std::string token, std::string code)> start_revoke = account::start_revoke;
  std::function<void()> start_sync;
  std::function<void(std::chrono::milliseconds)> repaint_after;
  std::function<std::string()> random_password;
  std::string web_base;  // a waiting code's link is web_base + "/setup/" + code
};

// Applies the slot's outcome, if any; arrivals set `main_status` and start a sync.
void apply_outcome(DeployState& state, RolloutServices& services, std::string& main_status);
// The names of claimed PCs not seen before in this run (none for the first listing).
std::vector<std::string> arrival_check(DeployState& state, const std::vector<account::SetupClaimed>& claimed);

// Panels.
void login_hint(uint8_t& section);
void new_device_form(DeployState& state, RolloutServices& services, const std::string& relay_url,
                     const std::string& token);
void setup_status_list(DeployState& state, RolloutServices& services, const std::string& relay_url,
                       const std::string& token);

// Rows.
void password_row(std::string& password, RolloutServices& services);
void uses_row(int32_t& max_uses);
// A click on copy sets `copied`, or `uncopied` to the link when the clipboard refused it.
struct RowClicks {
  std::optional<std::string> revoke_request;
  bool copied = false;
  std::string uncopied;
};
void pending_row(const account::SetupPending& entry, const std::string& link, RowClicks& clicks,
                 RolloutServices& services);
void pending_row_actions(const account::SetupPending& entry, const std::string& link, RowClicks& clicks,
                         RolloutServices& services);
void claimed_row(const account::SetupClaimed& entry, RolloutServices& services);

// The rows' labels.
std::string pending_label(const account::SetupPending& entry);
std::string claimed_label(const account::SetupClaimed& entry);

}  // namespace app_account
