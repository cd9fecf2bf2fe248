// The service's relay of a consent question into the other login sessions: one
// `--consent-prompt` per active user session (argument vector, as that user),
// ended when the question is answered, replaced or withdrawn.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "service/supervise.hpp"

namespace service {

struct ConsentQuestion {
  std::string nonce;
  std::string code;
  uint32_t skip_session = 0;
  bool local = false;
};

struct PromptRecord {
  std::string nonce;
  pid_t pid = -1;
};

// The consent files and the prompt processes come from the host side.
struct ConsentHooks {
  std::function<std::optional<ConsentQuestion>()> read_request;
  std::function<bool(std::string_view nonce)> answered;
  // False when the prompt is done with (ended, or terminated by the check).
  std::function<bool(std::string_view nonce, bool answered, PromptRecord& prompt)> check_prompt;
  std::function<std::vector<UserSession>()> sessions;
  std::function<Result<pid_t>(const UserSession& session, const std::vector<std::string>& argv)> start_prompt;
  std::function<void(std::string_view)> log;
  std::string program;  // the prompt's program file
};

// Nonces and codes travel as arguments: letters, digits, '-' and '_', 1 to 64 of them.
bool valid_prompt_word(std::string_view w);

struct ConsentRelay {
  std::vector<PromptRecord> prompts;
  std::string last_nonce;
  void step(const ConsentHooks& h);
};

}  // namespace service
