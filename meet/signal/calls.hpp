// The send operations of the meeting UI and its workers: each queues one command
// on the signalling link and never blocks; after the connection ended it is dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "meet/signal/room.hpp"

namespace meetsig {

void send_chat(const CommandSender& tx, std::string_view text);
void send_mute(const CommandSender& tx, std::string_view kind, bool on);
void send_lobby_command(const CommandSender& tx, std::string_view action, std::optional<uint64_t> peer);
void send_host_command(const CommandSender& tx, std::string_view action, std::optional<uint64_t> peer);
void send_control_grant(const CommandSender& tx, bool on, std::string_view own_id);
void send_control_request(const CommandSender& tx, std::optional<uint64_t> peer);
void send_control_answer(const CommandSender& tx, uint64_t peer, bool grant, std::string_view own_id,
                         std::string_view ticket);
void send_control_revoke(const CommandSender& tx, uint64_t peer);
void send_ctl_event(const CommandSender& tx, uint64_t to, const nlohmann::json& event);
void send_ctl_event(const CommandSender& tx, uint64_t to, nlohmann::json&& event);
void send_region_on(const CommandSender& tx, float x, float y, float w, float h);

}  // namespace meetsig

namespace meetui {

struct BackgroundChoiceEntry {
  std::string id;
  std::string label;
  bool video = false;
};
// The loaded background catalogue's entries; empty while there is no catalogue.
std::vector<BackgroundChoiceEntry> background_choices();

}  // namespace meetui
