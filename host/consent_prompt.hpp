// ondara --consent-prompt: shows one consent question in this session and ends
// with an exit code that carries the decision (6 allowed, 7 declined, 8 cancelled).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/viewer_identity.hpp"
#include "base/clock.hpp"
#include "host/consent_files.hpp"

namespace confirmsite {

inline constexpr int kExitAllowed = 6, kExitDeclined = 7, kExitCancelled = 8;

struct PromptView {
  account::ViewerIdentity identity;
  std::string code;
};

// Written once by the window: none, allow (true) or decline (false).
struct AnswerSlot {
  std::mutex mu;
  std::optional<bool> allow;
  void store(bool a) {
    std::lock_guard lk(mu);
    if (!allow) allow = a;
  }
  std::optional<bool> get() {
    std::lock_guard lk(mu);
    return allow;
  }
};

// What the confirmation window is opened with.
struct PromptValues {
  PromptView view;
  base::Clock::time_point start{}, deadline{};
  bool auto_allow = false;
  std::optional<uint64_t> decline_after;  // VN_PROMPT_SHOT_EXIT
  std::function<bool()> cancel_check;
  std::shared_ptr<AnswerSlot> answer = std::make_shared<AnswerSlot>();
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<base::Clock> clock = base::system_clock();
};

// The view, the countdown seconds and the automatic decision, from the arguments
// and the pending request; `now_unix` none when the clock is before 1970.
struct PromptSetup {
  PromptView view;
  uint64_t seconds = 30;
  bool auto_allow = false;
};
PromptSetup prompt_setup(const std::vector<std::string>& args, const std::optional<Request>& request,
                         std::optional<int64_t> now_unix);
// An unsigned decimal with an optional leading "+".
std::optional<uint64_t> parse_seconds(std::string_view text);

struct PromptEnv {
  // Opens the window and runs it until it closes; an error text when it could not.
  std::function<std::optional<std::string>(PromptValues&)> window;
  // The system message box; none when it cannot be shown.
  std::function<std::optional<bool>(const PromptView&)> ask_box;
  std::function<void(int)> exit_process;  // ends the whole process at once
  std::chrono::milliseconds watchdog_wait{8000};
  std::shared_ptr<base::Clock> clock = base::system_clock();
  fs::path folder;  // the configuration folder; empty: app_settings::config_dir()
};

// The exit code. Arguments are the texts after "--consent-prompt".
int run_prompt(const std::vector<std::string>& args, const PromptEnv& env);
// The prompt's watchdog thread: after env.watchdog_wait, a window that never drew
// is replaced by the message box.
void prompt_watchdog(std::stop_token stop, const PromptEnv& env, const std::filesystem::path& folder,
                     const std::string& nonce, std::shared_ptr<std::atomic<bool>> alive, const PromptView& view);

}  // namespace confirmsite
