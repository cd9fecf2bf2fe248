// What the connection confirmation asks of its surroundings, replaceable in tests:
// whether this process is the agent, the desktop that receives input, and how
// the confirmation dialog process is started.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace authguard {

struct ConfirmHooks {
  bool agent_mode = false;
  // Empty when the input desktop cannot be opened.
  std::function<std::string()> input_desktop;
  // Starts `ondara --consent-prompt nonce code`; the child's pid.
  std::function<Result<int>(const std::string& nonce, const std::string& code)> start_dialog;
};

// The process-wide hooks; defaults: no agent, the real desktop and dialog.
ConfirmHooks& confirm_hooks();
// The default dialog start: posix_spawn of the running program file, without VN_AUTOCONFIRM.
Result<int> spawn_consent_prompt(const std::string& nonce, const std::string& code);
// Gives a withdrawn prompt 6.5 s to end by itself (it shows its cancelled screen), then kills it.
void reap_consent_prompt(int pid);
// Exit code of an ended dialog, none while it runs; `ended` once it is gone or cannot be waited for.
std::optional<int> dialog_exit(int pid, bool& ended);

}  // namespace authguard
