// The meeting signalling wire: client messages as compact JSON text with "v": 1,
// and every server message applied to the room state and turned into an event.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/channel.hpp"
#include "meet/signal/room.hpp"

namespace meetsig {

using Json = nlohmann::json;

// Adds "v": 1 to an object (replacing one) and writes compact text, keys ascending.
std::string to_wire(Json value);

// The JSON object a command is sent as (before "v" is added); none for Leave's close.
Json command_json(const SigCommand& c);

struct JoinInfo {
  std::string room, name, pass, vnid, token;
  bool e2e = false;
  bool remote = false;
};
Json join_json(const JoinInfo& j);
Json ping_json();

// Field readers shared with the other readers of server messages.
uint64_t json_u64(const Json& obj, std::string_view key);
std::string json_string(const Json& obj, std::string_view key);
bool json_flag(const Json& obj, std::string_view key);
float json_coord(const Json& obj, std::string_view key);
Participant read_participant(const Json& v);

// The kind of a client or server message: a text "t" of 3 to 17 characters; empty otherwise.
std::string message_kind(const Json& v);

enum class Handled { Go, Stop };

// Applies one server text message; Stop after "denied", "kicked" and "ended".
Handled handle_server_message(std::string_view text, const base::Sender<MeetEvent>& events,
                              const std::shared_ptr<SharedState>& state);

}  // namespace meetsig
