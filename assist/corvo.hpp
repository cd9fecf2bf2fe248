// The assistant of one partner PC: its view, stop flag and approval slot, and the
// operations a step hands to the command host on that PC (after the technician's
// approval for commands and file writes).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/host_state.hpp"
#include "assist/assistant.hpp"
#include "assist/records.hpp"
#include "base/channel.hpp"
#include "net/http_api.hpp"

namespace assist {

// What the assistant reaches outside itself; tests put their own clock, sleep and relay call in.
struct CorvoEnv {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // One relay call "path" with the token and a JSON body; its outcome is ignored.
  std::function<void(const std::string& relay_url, const std::string& token, const std::string& path,
                     const std::string& body)>
      post;
  // One POST of "path" with the token and a JSON body, error bodies kept: the step call.
  std::function<Result<account::Reply>(const std::string& relay_url, const std::string& token, const std::string& path,
                                       const std::string& body)>
      step;
  // The session window's key names ("ctrl", "f5", "x" …) to a virtual key and its extended flag.
  std::function<std::optional<std::pair<uint16_t, bool>>(std::string_view name)> vk_for_name;
  // One GET of "path" with the token.
  std::function<Result<account::Reply>(const std::string& relay_url, const std::string& token, const std::string& path)>
      get;
  std::function<void(std::string_view)> log;  // the diagnostic log
};

class CorvoAssistant final : public Assistant, public std::enable_shared_from_this<CorvoAssistant> {
 public:
  CorvoAssistant(std::string relay_url, std::string token, std::string partner_id,
                 std::shared_ptr<app_core::HostState> shared, CorvoEnv env = {});

  std::string partner_id() const override { return partner_id_; }
  AssistantState state() const override;
  // Sets the stop flag and denies a question that waits; never waits for the run.
  void stop() override;
  void answer_approval(bool approve, bool allow_all) override;
  // The technician's message: into the log and the history; starts a run on a thread of
  // its own unless one is going. Discarded unless the relay allowed the assistant.
  void ask(std::string text) override;

  void set_status(std::string text) { view.set_status(std::move(text)); }
  bool stopping() const;
  // Takes the slot's sender for a new question; an older one is dropped.
  base::Receiver<uint8_t> open_question();

  const std::string relay_url, token;
  std::shared_ptr<app_core::HostState> shared;
  CorvoEnv env;
  AssistView view;
  std::atomic<bool> stop_flag{false};

 private:
  std::string partner_id_;
  mutable std::mutex approval_mu_;
  std::optional<base::Sender<uint8_t>> approval_;
};

// Sends one host operation as AiReq and gives its result text.
std::string call_host(CorvoAssistant& a, std::string_view request_json);
// Carries out a host operation of a step: "shell" and "write_file" only after approval.
std::string host_operation(CorvoAssistant& a, std::string_view type, std::string_view action_json);
// The question shown for "shell" and "write_file".
std::string approval_text(std::string_view type, std::string_view action_json);
// Records one ask, approve or deny at the relay without waiting.
void post_log(CorvoAssistant& a, std::string_view what, std::string_view text);

inline constexpr std::string_view kDeniedResult =
    "The technician did NOT allow this action. Do not try it again in another way; ask what to do instead.";

// Makes the session window's assistants Corvo assistants, each with its relay check started.
void install_corvo(CorvoEnv env);

}  // namespace assist

namespace app_assist {

// Asks the relay once whether the assistant may work on the partner PC and fills
// the view's allowed and reason; the body of the assistant's own thread.
void check_allowed(const std::shared_ptr<assist::CorvoAssistant>& a);

}  // namespace app_assist
