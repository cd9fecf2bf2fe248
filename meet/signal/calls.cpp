/*
 * Turns requests from the UI and its workers into signalling commands and builds the UI's list of
 * backgrounds. Requests with a cmd type of their own copy their text views into strings, because
 * the command outlives the call. The others are built as JSON and travel as text in cmd::Raw,
 * which command_json parses again so that to_wire can add the "v" field.
 */
#include "meet/signal/calls.hpp"

#include <cmath>

#include "app/i18n.hpp"
#include "base/json.hpp"
#include "media/bgeffect/catalog.hpp"

namespace meetsig {
namespace {

using nlohmann::json;

// Invalid UTF-8 becomes U+FFFD; the default error handler would throw out of the send call.
void raw(const CommandSender& tx, const json& j) {
  tx.send(cmd::Raw{j.dump(-1, ' ', false, json::error_handler_t::replace)});
}

// JSON has no NaN or infinity; json_coord reads the null as -1, which region_ok rejects.
json number_or_null(float v) { return std::isfinite(v) ? json(v) : json(nullptr); }

}  // namespace

void send_chat(const CommandSender& tx, std::string_view text) { tx.send(cmd::Chat{std::string(text)}); }

void send_mute(const CommandSender& tx, std::string_view kind, bool on) { tx.send(cmd::Mute{std::string(kind), on}); }

void send_lobby_command(const CommandSender& tx, std::string_view action, std::optional<uint64_t> peer) {
  tx.send(cmd::Lobby{std::string(action), peer});
}

void send_host_command(const CommandSender& tx, std::string_view action, std::optional<uint64_t> peer) {
  tx.send(cmd::HostAction{std::string(action), peer});
}

void send_control_grant(const CommandSender& tx, bool on, std::string_view own_id) {
  tx.send(cmd::Remote{on, std::string(own_id)});
}

void send_control_request(const CommandSender& tx, std::optional<uint64_t> peer) {
  json j{{"t", "control-request"}, {"rtc", true}};
  // Without a peer the key is left out, whereas Lobby and HostAction carry a null.
  if (peer) j["peer"] = *peer;
  raw(tx, j);
}

// A refusal keeps both keys but empties them, so own_id and ticket go out only with a grant.
void send_control_answer(const CommandSender& tx, uint64_t peer, bool grant, std::string_view own_id,
                         std::string_view ticket) {
  raw(tx, json{{"t", "control-answer"},
               {"peer", peer},
               {"grant", grant},
               {"vnid", grant ? std::string(own_id) : std::string()},
               {"ticket", grant ? std::string(ticket) : std::string()}});
}

void send_control_revoke(const CommandSender& tx, uint64_t peer) {
  raw(tx, json{{"t", "control-revoke"}, {"peer", peer}});
}

void send_ctl_event(const CommandSender& tx, uint64_t to, const json& event) {
  raw(tx, json{{"t", "ctl"}, {"to", to}, {"ev", event}});
}

void send_ctl_event(const CommandSender& tx, uint64_t to, json&& event) {
  json j{{"t", "ctl"}, {"to", to}};
  j["ev"] = std::move(event);
  raw(tx, j);
}

void send_region_on(const CommandSender& tx, float x, float y, float w, float h) {
  raw(tx, json{{"t", "region-on"},
               {"x", number_or_null(x)},
               {"y", number_or_null(y)},
               {"w", number_or_null(w)},
               {"h", number_or_null(h)}});
}

}  // namespace meetsig

namespace meetui {

std::vector<BackgroundChoiceEntry> background_choices() {
  std::vector<BackgroundChoiceEntry> out;
  auto catalog = bgeffect::catalog::current();
  if (!catalog) return out;
  bool english = i18n::language() == 1;
  // An entry without an English name falls back to its main name.
  for (const auto& b : catalog->backgrounds)
    out.push_back({b.id, english && !b.name_en.empty() ? b.name_en : b.name, b.is_video});
  return out;
}

}  // namespace meetui
