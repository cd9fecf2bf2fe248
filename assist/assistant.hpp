// The AI assistant as the session window hosts it: one per partner, made for the
// partner ID and the account token. The factory gives none until one is installed
// (the session window installs the Corvo assistant).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/host_state.hpp"

namespace assist {

struct AssistantState {
  bool busy = false;
  std::string status;
  bool allowed = false;        // the relay allows the assistant for this partner
  bool allow_session = false;  // every further command of this session is allowed
  std::optional<std::string> pending_approval;  // the op waiting for an answer
  std::string pending_text;                     // its question text
  std::vector<std::pair<std::string, std::string>> conversation;  // (who, text)
};

class Assistant {
 public:
  virtual ~Assistant() = default;
  virtual std::string partner_id() const = 0;
  // A copy taken under the assistant's lock.
  virtual AssistantState state() const = 0;
  virtual void stop() = 0;
  virtual void answer_approval(bool approve, bool allow_all) = 0;
  virtual void ask(std::string text) = 0;
};

// Makes an assistant and starts its relay check on a thread of its own; none when
// no assistant can be made (nothing installed).
using AssistantFactory = std::function<std::shared_ptr<Assistant>(
    const std::string& partner_id, const std::string& token, std::shared_ptr<app_core::HostState> shared)>;
AssistantFactory& assistant_factory();

// One log record for the relay's "ai/log" of the partner of the assistant made last,
// sent on a background thread; the texts are joined by line feeds.
void post_log(const std::string& kind, const std::vector<std::string>& texts);

}  // namespace assist
