// The main window's account record: the signed-in account, the organisation console,
// the rollout section and the set-up dialog.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "ui/app_parts.hpp"

namespace app_account {
struct AccountState;
struct DeployState;
}
namespace app_org {
struct Console;
}

namespace app_core {

// The reply of the set-up claim.
struct SetupClaimReply {
  std::string password, consent, owner_org, name_hint;
};
using SetupOutcome = std::variant<SetupClaimReply, std::string>;  // reply or error text

struct SetupDialog {
  std::string code;
  std::string name;
  std::string error;
  std::string result_text;  // who made the link
  std::string org_name;     // whose list the code adds this device to, once the relay said
  bool org_asked = false;
  std::shared_ptr<Slot<std::string>> org_answer = std::make_shared<Slot<std::string>>();
  bool started = false;     // opened by a job: starts without a click
  bool done = false;
  std::shared_ptr<BusyFlag> busy = std::make_shared<BusyFlag>(false);
  std::shared_ptr<Slot<SetupOutcome>> result = std::make_shared<Slot<SetupOutcome>>();
};

struct AccountRecord {
  std::optional<std::string> session_token;  // the signed-in account's token
  std::shared_ptr<app_account::AccountState> state;  // session, status line, device sync
  std::shared_ptr<app_org::Console> org_console;  // the Devices page while signed in
  std::shared_ptr<app_account::DeployState> deploy;  // the rollout section, made when first shown
  std::optional<SetupDialog> setup;
  std::optional<std::pair<std::string, std::string>> pending_setup_job;
};

}  // namespace app_core
