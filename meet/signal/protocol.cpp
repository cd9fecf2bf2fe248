/*
 * Translates between the signalling JSON and the program's own types. Outgoing commands pass
 * through command_json and then to_wire; incoming text goes to handle_server_message, which
 * branches on "t", updates the shared State where the kind calls for it and sends an event. The
 * field readers give a default for a missing or wrongly typed value instead of throwing. State is
 * changed under its lock, and events are sent after the lock is released.
 */
#include "meet/signal/protocol.hpp"

#include <cmath>

#include "app/i18n.hpp"
#include "app/json_access.hpp"
#include "base/json.hpp"
#include "meet/media/sounds.hpp"

namespace meetsig {
namespace {

using nlohmann::json;

constexpr std::string_view kLoginText =
    "Bitte zuerst anmelden (Einstellungen -> Konto, mit dem BRENVIK-Benutzernamen oder der E-Mail).";
constexpr std::string_view kExpiredText =
    "Dieser Meeting-Link ist abgelaufen. Bitte den Organisator um einen neuen Link.";

// The pointer leads into obj, so obj must outlive it unchanged. A value that is not an object
// yields nullptr, which spares callers the type check.
const json* member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

json optional_peer(const std::optional<uint64_t>& p) { return p ? json(*p) : json(nullptr); }

// Runs f on the state under its lock unless the state is unusable.
template <class F>
void with_state(const std::shared_ptr<SharedState>& st, F&& f) {
  // With no state or a poisoned one f does not run, so variables that f fills need a default
  // beforehand, as chime and target have.
  if (!st) return;
  std::lock_guard lk(st->mu);
  if (st->poisoned) return;
  f(st->state);
}

void remove_peer(std::vector<Participant>& v, uint64_t id) {
  std::erase_if(v, [&](const Participant& p) { return p.id == id; });
}

// The pointer leads into s.leute: use it only under the lock and before the list changes. For an
// unknown id the callers leave the state alone but still send their event.
Participant* find_peer(State& s, uint64_t id) {
  for (auto& p : s.leute)
    if (p.id == id) return &p;
  return nullptr;
}

bool region_ok(float x, float y, float w, float h) {
  return x >= 0 && x <= 1 && y >= 0 && y <= 1 && y + h <= 1.001f && x + w <= 1.001f && w > 0 && h > 0;
}

}  // namespace

std::string to_wire(Json value) {
  // Only objects get the field: indexing a null by key would turn it into an object, and other
  // kinds of value would throw.
  if (value.is_object()) value["v"] = 1;
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Missing, negative and non-integer values all give 0, so -5, 7.0 and "7" read alike. Checks such
// as s.ich != 0 and target != 0 rely on 0 meaning no id.
uint64_t json_u64(const Json& obj, std::string_view key) {
  const json* v = member(obj, key);
  if (!v) return 0;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) {
    int64_t i = v->get<int64_t>();
    return i < 0 ? 0 : static_cast<uint64_t>(i);
  }
  return 0;
}

std::string json_string(const Json& obj, std::string_view key) {
  const json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Only a real boolean counts; the number 1 or the text "true" reads as false.
bool json_flag(const Json& obj, std::string_view key) {
  const json* v = member(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

float json_coord(const Json& obj, std::string_view key) {
  const json* v = member(obj, key);
  if (!v || !v->is_number()) return -1.0f;
  return static_cast<float>(v->get<double>());
}

Participant read_participant(const Json& v) {
  Participant p;
  if (!v.is_object()) return p;
  p.id = json_u64(v, "id");
  p.name = json_string(v, "name");
  p.ton_aus = json_flag(v, "audio_muted");
  p.bild_aus = json_flag(v, "video_muted");
  p.hand = json_flag(v, "hand");
  p.vnid = json_string(v, "vnid");
  p.steuerbar = json_flag(v, "steuerbar");
  p.rtc_control = json_flag(v, "rtc_control");
  return p;
}

std::string message_kind(const Json& v) {
  const json* t = member(v, "t");
  if (!t || !t->is_string()) return {};
  std::string k = t->get<std::string>();
  // The bounds just fit the kinds handled below: "ctl" has 3 characters, "control-requested" has
  // 17. A longer kind would be ignored until the upper bound is raised.
  if (k.size() < 3 || k.size() > 17) return {};
  return k;
}

Json ping_json() { return json{{"t", "ping"}, {"nonce", 1}}; }

Json join_json(const JoinInfo& j) {
  json caps{{"simulcast", false},  {"codecs", json::array()}, {"e2e", j.e2e},
            {"remote", j.remote},  {"rtc_control", j.remote}, {"e2e_ver", j.e2e ? 2 : 0}};
  return json{{"t", "join"},   {"room", j.room},   {"name", j.name}, {"pass", j.pass},
              {"vnid", j.vnid}, {"token", j.token}, {"caps", caps}};
}

Json command_json(const SigCommand& c) {
  // The lambda names json as its return type because the branches return braced lists; nlohmann
  // makes an object of a list of pairs that each start with a string.
  return std::visit(
      [](const auto& x) -> json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, cmd::Chat>) return {{"t", "chat"}, {"text", x.text}};
        else if constexpr (std::is_same_v<T, cmd::Typing>) return {{"t", "typing"}, {"on", x.on}};
        else if constexpr (std::is_same_v<T, cmd::Hand>) return {{"t", "hand"}, {"on", x.on}};
        else if constexpr (std::is_same_v<T, cmd::Mute>) return {{"t", "mute"}, {"kind", x.kind}, {"on", x.on}};
        else if constexpr (std::is_same_v<T, cmd::Lobby>)
          return {{"t", "lobby"}, {"action", x.action}, {"peer", optional_peer(x.peer)}};
        else if constexpr (std::is_same_v<T, cmd::HostAction>)
          return {{"t", "host-action"}, {"action", x.action}, {"peer", optional_peer(x.peer)}};
        else if constexpr (std::is_same_v<T, cmd::Screen>) return {{"t", "screen"}, {"on", x.on}};
        else if constexpr (std::is_same_v<T, cmd::Remote>) {
          // Keeps the digits only, so "12 34-5" is sent as "12345"; when switching off, the field
          // stays empty.
          std::string digits;
          if (x.on)
            for (char ch : x.vnid)
              if (ch >= '0' && ch <= '9') digits += ch;
          return {{"t", "remote"}, {"on", x.on}, {"vnid", digits}};
        } else if constexpr (std::is_same_v<T, cmd::Raw>) {
          // Parsed again so that to_wire has an object to add "v" to. Text that does not parse
          // becomes null instead of throwing.
          json v = json::parse(x.json, nullptr, false);
          return v.is_discarded() ? json(nullptr) : v;
        } else {
          // Takes every type without a branch above, so a new command needs its own branch or it
          // would go out as "leave".
          return {{"t", "leave"}};
        }
      },
      c);
}

Handled handle_server_message(std::string_view text, const base::Sender<MeetEvent>& events,
                              const std::shared_ptr<SharedState>& st) {
  // The last argument turns parse exceptions off: broken text gives a discarded value, the message
  // is skipped and the connection goes on.
  json m = json::parse(text, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return Handled::Go;
  std::string t = message_kind(m);
  if (t.empty()) return Handled::Go;
  auto emit = [&](MeetEvent e) { events.send(std::move(e)); };

  if (t == "welcome") {
    ev::Willkommen w;
    if (const json* peers = member(m, "peers"); peers && peers->is_array())
      for (const auto& p : *peers) w.leute.push_back(read_participant(p));
    w.ich = json_u64(m, "you");
    w.raum = json_string(m, "room");
    w.titel = json_string(m, "titel");
    w.gastgeber = json_u64(m, "host");
    w.server = json_string(m, "server_version");
    bool rtc = false;
    if (const json* caps = member(m, "caps")) rtc = json_flag(*caps, "rtc_control");
    with_state(st, [&](State& s) {
      s.ich = w.ich;
      s.raum = w.raum;
      s.titel = w.titel;
      s.gastgeber = w.gastgeber;
      // Copied, not moved, because w still goes out in the event. The new list replaces the old
      // one entirely.
      s.leute = w.leute;
      s.server_rtc = rtc;
      s.im_warteraum = false;
    });
    emit(std::move(w));
  } else if (t == "waiting") {
    with_state(st, [](State& s) { s.im_warteraum = true; });
    emit(ev::Wartet{json_string(m, "titel"), json_string(m, "msg")});
  } else if (t == "peer-join") {
    const json* pj = member(m, "peer");
    Participant p = pj ? read_participant(*pj) : Participant{};
    bool chime = false;
    with_state(st, [&](State& s) {
      // Removing the id first makes a repeated join replace the old entry instead of doubling it.
      remove_peer(s.leute, p.id);
      s.leute.push_back(p);
      // Only the host hears others arrive: with ich 4 and gastgeber 4, peer 7 chimes and peer 4
      // does not; with gastgeber 2 nobody chimes. Before the welcome ich may still be 0, which
      // also keeps it silent.
      chime = s.ich != 0 && p.id != s.ich && s.gastgeber == s.ich;
    });
    if (chime) meetklang::on_peer_join(p.id, p.name);
    emit(ev::Dazu{std::move(p)});
  } else if (t == "peer-leave") {
    uint64_t id = json_u64(m, "id");
    with_state(st, [&](State& s) { remove_peer(s.leute, id); });
    emit(ev::Weg{id});
  } else if (t == "lobby-add") {
    uint64_t id = json_u64(m, "peer");
    std::string name = json_string(m, "name");
    with_state(st, [&](State& s) {
      std::erase_if(s.wartende, [&](const auto& w) { return w.first == id; });
      s.wartende.emplace_back(id, name);
    });
    meetklang::on_lobby_add(id);
    emit(ev::WarteDazu{id, std::move(name)});
  } else if (t == "lobby-del") {
    uint64_t id = json_u64(m, "peer");
    with_state(st, [&](State& s) { std::erase_if(s.wartende, [&](const auto& w) { return w.first == id; }); });
    emit(ev::WarteWeg{id});
  } else if (t == "lobby-state") {
    bool on = json_flag(m, "on");
    with_state(st, [&](State& s) { s.warteraum_an = on; });
    emit(ev::WaitState{on});
  } else if (t == "host") {
    uint64_t id = json_u64(m, "peer");
    with_state(st, [&](State& s) { s.gastgeber = id; });
    emit(ev::Gastgeber{id});
  } else if (t == "hand") {
    uint64_t id = json_u64(m, "peer");
    bool on = json_flag(m, "on");
    with_state(st, [&](State& s) {
      if (auto* p = find_peer(s, id)) p->hand = on;
    });
    emit(ev::Hand{id, on});
  } else if (t == "mute") {
    uint64_t id = json_u64(m, "peer");
    std::string kind = json_string(m, "kind");
    bool on = json_flag(m, "on");
    with_state(st, [&](State& s) {
      // Any kind other than "audio" is taken as the picture.
      if (auto* p = find_peer(s, id)) (kind == "audio" ? p->ton_aus : p->bild_aus) = on;
    });
    emit(ev::Muted{id, std::move(kind), on});
  } else if (t == "remote") {
    uint64_t id = json_u64(m, "peer");
    std::string vnid = json_string(m, "vnid");
    with_state(st, [&](State& s) {
      if (auto* p = find_peer(s, id)) p->vnid = vnid;
    });
    emit(ev::Fernsteuerung{id, std::move(vnid)});
  } else if (t == "force-mute") {
    emit(ev::ForceMuted{json_string(m, "kind")});
  } else if (t == "typing") {
    emit(ev::Tippt{json_u64(m, "peer"), json_flag(m, "on")});
  } else if (t == "speaker") {
    // Stays empty for a missing, null or negative peer, where json_u64 would report id 0.
    std::optional<uint64_t> who;
    if (const json* p = member(m, "peer")) {
      if (p->is_number_unsigned()) who = p->get<uint64_t>();
      else if (p->is_number_integer() && p->get<int64_t>() >= 0) who = static_cast<uint64_t>(p->get<int64_t>());
    }
    emit(ev::Sprecher{who});
  } else if (t == "chat") {
    emit(ev::Chat{json_u64(m, "from"), json_string(m, "text"), json_flag(m, "private")});
  } else if (t == "screen-off") {
    emit(ev::SchirmAus{json_u64(m, "peer")});
  } else if (t == "cursor") {
    float x = json_coord(m, "x"), y = json_coord(m, "y");
    if (x >= 0 && x <= 1 && y >= 0 && y <= 1) emit(ev::Zeiger{json_u64(m, "peer"), x, y});
  } else if (t == "region-req" || t == "region-on") {
    float x = json_coord(m, "x"), y = json_coord(m, "y"), w = json_coord(m, "w"), h = json_coord(m, "h");
    if (region_ok(x, y, w, h)) {
      uint64_t id = json_u64(m, "peer");
      if (t == "region-req") emit(ev::Bereichswunsch{id, x, y, w, h});
      else emit(ev::Bereich{id, x, y, w, h});
    }
  } else if (t == "track") {
    emit(ev::Spur{json_string(m, "mid"), json_u64(m, "peer"), json_string(m, "kind"), json_flag(m, "screen")});
  } else if (t == "offer" || t == "answer") {
    emit(ev::Sdp{t, json_string(m, "sdp")});
  } else if (t == "control-requested") {
    emit(ev::ControlRequested{json_u64(m, "peer"), json_string(m, "name"), json_flag(m, "rtc")});
  } else if (t == "control-answered") {
    emit(ev::ControlAnswered{json_u64(m, "by"), json_flag(m, "grant"), json_string(m, "vnid"),
                             json_string(m, "ticket"), json_flag(m, "rtc")});
  } else if (t == "control-revoked") {
    emit(ev::ControlGiveBack{json_u64(m, "peer")});
  } else if (t == "ctl") {
    uint64_t from = json_u64(m, "from");
    std::optional<base::Sender<CtlItem>> sink;
    uint64_t target = 0;
    // Both values are copied under one lock, so they belong together and the send below runs
    // without the lock.
    with_state(st, [&](State& s) {
      sink = s.ctl_sink;
      target = s.fern_ziel;
    });
    const json* e = member(m, "ev");
    if (!e) return Handled::Go;
    // Session messages from the peer in fern_ziel become an event; anything else goes to the sink,
    // or is dropped if none is set. With fern_ziel 5, such a message from 5 is an event, but one
    // from 6 goes to the sink.
    if (target != 0 && target == from && main::is_session_message(*e)) {
      emit(ev::FernCtl{from, e->dump(-1, ' ', false, json::error_handler_t::replace)});
    } else if (sink) {
      sink->send({from, e->dump(-1, ' ', false, json::error_handler_t::replace)});
    }
  } else if (t == "error") {
    std::string code = json_string(m, "code");
    std::string msg = code == "login" ? std::string(i18n::tr_literal(kLoginText)) : json_string(m, "msg");
    // Has to come before the event, into which code and msg are moved.
    with_state(st, [&](State& s) { s.last_error = code + ": " + msg; });
    emit(ev::FriendError{std::move(code), std::move(msg)});
  } else if (t == "denied") {
    std::string code = json_string(m, "code");
    bool expired = code == "abgelaufen";
    std::string msg = expired ? std::string(i18n::tr_literal(kExpiredText)) : json_string(m, "msg");
    if (expired) with_state(st, [](State& s) { s.expired = true; });
    emit(ev::Abgewiesen{std::move(msg)});
    // The event is queued before Stop is returned, so it arrives ahead of the Getrennt from
    // thread_main.
    return Handled::Stop;
  } else if (t == "kicked") {
    emit(ev::Rausgeworfen{json_string(m, "msg")});
    return Handled::Stop;
  } else if (t == "ended") {
    emit(ev::Beendet{json_string(m, "msg")});
    return Handled::Stop;
  }
  // Unknown kinds end up here without effect, and "error" does not end the connection either; only
  // denied, kicked and ended return Stop.
  return Handled::Go;
}

}  // namespace meetsig
