// What serves the assistant's requests (AiReq) of a running session. The command host
// lives in assist/, which the host does not include: ondara/ sets it at start.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hostside {

struct AssistantRequest {
  uint32_t id = 0;
  std::string body;
  uint64_t session = 0;  // the requesting session's host-bar slot
};
// Queues one encoded message to the viewer; false when the queue is closed.
using AssistantPush = std::function<bool(std::vector<uint8_t>)>;
// Runs on a thread of its own; a command may take minutes.
using AssistantServer = std::function<void(const AssistantRequest&, const AssistantPush&)>;

// Set from ondara/ before the host side starts; unset, a request goes unanswered.
void set_assistant_server(AssistantServer serve);
const AssistantServer& assistant_server();

}  // namespace hostside
