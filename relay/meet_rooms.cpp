/*
 * Runs the signalling of the meeting rooms. A connection gets an id in on_open and stays in conns_
 * and ids_ until on_close, even after close marked it gone. on_text limits and parses what
 * arrives; a join goes through the password gate, whose verdict leads to enter and from there to
 * the waiting list or to admit. handle relays the messages of admitted participants and passes the
 * host's commands to moderate. Nothing here locks, so calls and the gate's verdicts must come one
 * at a time.
 */
#include "relay/meet_rooms.hpp"

#include <algorithm>
#include <utility>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"

namespace relay {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxMessage = 64 * 1024;
constexpr std::size_t kMaxHeldDuringCheck = 16;
constexpr const char* kServerVersion = "od-relay 1";

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string str(const json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag(const json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_boolean() && it->get<bool>();
}

// Parsed JSON stores 7 as unsigned and -7 as signed, so the first is an id and the second is not;
// 7.0 and "7" are none either.
std::optional<uint64_t> id_of(const json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() > 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

json number_or_null(const json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_number() ? *it : json(nullptr);
}

// A name as others see it: without control characters and without the marks that turn
// the direction of the text around it (a name could otherwise reverse what follows it).
std::string shown_name(std::string_view s) {
  std::string out;
  for (char32_t cp : base::utf8_decode(s)) {
    bool control = cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029;
    bool direction = cp == 0x061c || cp == 0x200e || cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) ||
                     (cp >= 0x2066 && cp <= 0x2069);
    if (!control && !direction) base::utf8_append(out, cp);
  }
  return out;
}

// Cuts a text to at most n bytes without splitting a UTF-8 sequence.
std::string cut(std::string s, std::size_t n) {
  if (s.size() <= n) return s;
  // The cut may fall inside a character: "aé" has 3 bytes, so n = 2 leaves a lone lead byte behind
  // the a, which is then popped. The text must be valid beforehand, or more than the split
  // character would go.
  s.resize(n);
  while (!s.empty() && !base::is_valid_utf8(s)) s.pop_back();
  return s;
}

}  // namespace

std::optional<json> parse_client_message(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes || !base::is_valid_utf8(text)) return std::nullopt;
  json m = json::parse(text, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return std::nullopt;
  auto it = m.find("t");
  if (it == m.end() || !it->is_string()) return std::nullopt;
  auto n = it->get_ref<const std::string&>().size();
  // The kinds handled here fit, from "ctl" with 3 bytes to "control-request" with 15.
  if (n < 3 || n > 17) return std::nullopt;
  return m;
}

MeetRooms::MeetRooms(MeetingTable& table, UserLookup users, std::shared_ptr<base::Clock> clock, PasswordGate& gate,
                     MeetLimits limits)
    : table_(table), users_(std::move(users)), clock_(std::move(clock)), gate_(gate), limits_(limits) {}

MeetRooms::Conn* MeetRooms::by_peer(const PeerPtr& p) {
  auto it = conns_.find(p.get());
  return it == conns_.end() ? nullptr : &it->second;
}

// Ids are not reused, so code that runs later keeps an id and not a pointer; null then means the
// connection has closed.
MeetRooms::Conn* MeetRooms::by_id(uint64_t id) {
  auto it = ids_.find(id);
  if (it == ids_.end()) return nullptr;
  auto c = conns_.find(it->second);
  return c == conns_.end() ? nullptr : &c->second;
}

void MeetRooms::on_open(const PeerPtr& p) {
  Conn c;
  c.peer = p;
  c.id = next_id_++;
  c.opened = c.last_seen = c.rate_at = clock_->now();
  c.tokens = limits_.rate_burst;
  ids_[c.id] = p.get();
  conns_[p.get()] = std::move(c);
}

void MeetRooms::send(Conn& c, const std::string& text) { c.peer->send_text(text); }

void MeetRooms::send_error(Conn& c, std::string_view code, std::string_view msg) {
  send(c, dump({{"t", "error"}, {"code", code}, {"msg", msg}}));
}

// Does not take the connection out of a room, so it is for one that is in none or was just taken
// out.
void MeetRooms::deny(Conn& c, std::string_view code, std::string_view msg) {
  send(c, dump({{"t", "denied"}, {"code", code}, {"msg", msg}}));
  close(c);
}

void MeetRooms::close(Conn& c) {
  // Nothing it sends after this counts, least of all another password guess.
  c.gone = true;
  c.peer->close();
}

// A token bucket: time refills it up to the burst, and each text takes one token. With a burst of
// 10 and 5 per second, an empty bucket holds 2.5 after half a second, so two texts pass and the
// third fails.
bool MeetRooms::rate_ok(Conn& c) {
  auto now = clock_->now();
  double dt = std::chrono::duration<double>(now - c.rate_at).count();
  c.rate_at = now;
  c.tokens = std::min(limits_.rate_burst, c.tokens + dt * limits_.rate_per_second);
  if (c.tokens < 1) return false;
  c.tokens -= 1;
  return true;
}

json participant_json(const auto& c) {
  return {{"id", c.id},       {"name", c.name},           {"audio_muted", c.audio_muted},
          {"video_muted", c.video_muted}, {"hand", c.hand}, {"vnid", c.vnid},
          {"steuerbar", !c.vnid.empty()}, {"rtc_control", c.rtc_control}};
}

void MeetRooms::broadcast(const Room& r, const std::string& text, uint64_t except) {
  for (uint64_t id : r.admitted)
    if (id != except)
      if (Conn* o = by_id(id)) send(*o, text);
}

// The stages come in order: a gone connection is ignored, one under a password check has its texts
// held, then the rate limit, the parser and the join state decide. A text that gets past the first
// check counts as a sign of life for tick, even a malformed one.
void MeetRooms::on_text(const PeerPtr& p, std::string_view text) {
  Conn* c = by_peer(p);
  if (!c || c->gone) return;
  c->last_seen = clock_->now();
  if (c->checking) {
    // A client may send right behind its join (its offer): kept in order for after the
    // verdict; more than a join's follow-up (in count or in bytes) is a flood.
    std::size_t bytes = text.size();
    // Held texts are not charged to the rate limit yet; the replay after the verdict passes them
    // through on_text again and charges them then.
    for (const auto& h : c->held) bytes += h.size();
    if (c->held.size() >= kMaxHeldDuringCheck || bytes > kMaxMessage) {
      remove(*c, true);
      close(*c);
      return;
    }
    c->held.emplace_back(text);
    return;
  }
  // A flood ends the connection rather than the relay's patience.
  if (!rate_ok(*c)) {
    remove(*c, true);
    close(*c);
    return;
  }
  auto m = parse_client_message(text, kMaxMessage);
  if (!m) return send_error(*c, "format", "message not understood");
  std::string t = str(*m, "t");
  if (!c->joined && !c->waiting) {
    if (t == "join") return join(*c, *m);
    // Ignored without an error, but it does not extend the join timeout, which tick measures from
    // opened.
    if (t == "ping") return;
    return send_error(*c, "not-joined", "join first");
  }
  if (t == "join") return send_error(*c, "format", "already joined");
  handle(*c, *m, t);
}

void MeetRooms::join(Conn& c, const json& m) {
  std::string room_id = str(m, "room");
  if (!is_meeting_id(room_id)) return deny(c, "unbekannt", "Meeting nicht gefunden");
  auto row = table_.find(room_id);
  if (!row) return deny(c, "unbekannt", "Meeting nicht gefunden");
  if (row->ended) return deny(c, "abgelaufen", "Das Meeting ist beendet.");
  // Set before the check starts, so that texts arriving until the verdict are held and a second
  // join cannot start another check.
  c.checking = true;
  std::string creator;
  if (std::string token = str(m, "token"); !token.empty() && users_)
    if (auto u = users_(token); u && *u == row->owner) creator = *u;
  gate_.check(c.peer->remote_address(), row->id, row->pass_hash, str(m, "pass"),
              [this, id = c.id, row = *row, m](PasswordVerdict v) {
                // The connection may have closed or been dropped while the check ran, so it is
                // looked up by id; the row and the message are captured as copies.
                Conn* c = by_id(id);
                if (!c || c->gone) return;
                c->checking = false;
                if (v.retry_after.count() > 0)
                  return deny(*c, "zu-viele", "Zu viele Fehlversuche - bitte später erneut versuchen.");
                if (!v.right) return deny(*c, "passwort", "Falsches Passwort");
                enter(*c, row, m);
                // Taken out of the connection first, since on_text may change or close it. If one
                // of the texts ends the connection, or enter refused it, the rest is ignored
                // through gone.
                auto held = std::exchange(c->held, {});
                PeerPtr peer = c->peer;
                for (const auto& text : held) on_text(peer, text);
              },
              creator);
}

void MeetRooms::enter(Conn& c, const MeetingRow& row, const json& m) {
  const std::string& room_id = row.id;
  std::string name = cut(shown_name(str(m, "name")), limits_.max_name_bytes);
  if (base::trim(name).empty()) name = "Gast";
  auto& r = rooms_[room_id];
  if (r.admitted.empty() && r.waiting.empty()) {
    r.title = row.title;
    r.owner = row.owner;
  }
  // The waiting count too, so the waiting room cannot grow past the limit.
  if (r.admitted.size() + r.waiting.size() >= limits_.max_participants) {
    // The lookup above may just have created the room, and an empty one must not stay behind.
    if (r.admitted.empty() && r.waiting.empty()) rooms_.erase(room_id);
    return deny(c, "voll", "Das Meeting ist voll.");
  }
  c.room = room_id;
  c.name = std::move(name);
  std::string vnid = str(m, "vnid");
  c.vnid.clear();
  // Keeps the digits only, at most 20 of them: "12 34-5" becomes "12345".
  for (char ch : vnid)
    if (ch >= '0' && ch <= '9' && c.vnid.size() < 20) c.vnid += ch;
  auto caps = m.find("caps");
  c.rtc_control = caps != m.end() && caps->is_object() && flag(*caps, "rtc_control");
  std::string token = str(m, "token");
  if (!token.empty() && users_)
    if (auto u = users_(token)) c.user = *u;
  // Rests on the account behind the token, not on the name or the password.
  c.creator = !c.user.empty() && c.user == r.owner;
  // Someone must be there to let people in, so without a host nobody is sent to wait. The creator
  // passes in any case.
  if (r.waiting_room && !c.creator && r.host != 0) {
    c.waiting = true;
    r.waiting.push_back(c.id);
    send(c, dump({{"t", "waiting"}, {"titel", r.title}, {"msg", "Bitte warten, der Gastgeber lässt dich gleich herein."}}));
    if (Conn* h = by_id(r.host)) send(*h, dump({{"t", "lobby-add"}, {"peer", c.id}, {"name", c.name}}));
    return;
  }
  admit(c, r);
}

// Called by enter and by the host's decision in moderate. c joins the list and the host is settled
// before the welcome is built, so the welcome holds c itself and the right host. The others get
// peer-join before a host message, so they already know the id it names.
void MeetRooms::admit(Conn& c, Room& r) {
  c.waiting = false;
  c.joined = true;
  std::erase(r.waiting, c.id);
  r.admitted.push_back(c.id);
  // The first one in becomes host. A creator who comes later takes over from a host who is not the
  // creator, but not from another connection of the same account: with the creator's laptop as
  // host, their phone joins as a plain participant.
  bool new_host = r.host == 0 || c.creator;
  if (c.creator && r.host != 0 && r.host != c.id) {
    // The creator's account takes the chair back.
    Conn* old = by_id(r.host);
    if (old && old->creator) new_host = false;
  }
  if (new_host) r.host = c.id;
  json peers = json::array();
  for (uint64_t id : r.admitted)
    if (Conn* o = by_id(id)) peers.push_back(participant_json(*o));
  send(c, dump({{"t", "welcome"},
                {"you", c.id},
                {"room", c.room},
                {"titel", r.title},
                {"host", r.host},
                {"peers", peers},
                {"caps", {{"rtc_control", true}}},
                {"server_version", kServerVersion}}));
  send(c, dump({{"t", "lobby-state"}, {"on", r.waiting_room}}));
  broadcast(r, dump({{"t", "peer-join"}, {"peer", participant_json(c)}}), c.id);
  if (new_host) {
    broadcast(r, dump({{"t", "host"}, {"peer", c.id}}), c.id);
    // Only the host is told who waits, so a new one must get the list in full.
    for (uint64_t w : r.waiting)
      if (Conn* o = by_id(w)) send(c, dump({{"t", "lobby-add"}, {"peer", w}, {"name", o->name}}));
  }
}

void MeetRooms::send_to(uint64_t id, const std::string& text) {
  if (Conn* c = by_id(id); c && !c->gone) send(*c, text);
}

// Takes c out of its room but neither closes nor forgets it. c.room is cleared at the end, so a
// second call finds no room: on_close can follow a leave or a kick without telling the others
// twice.
void MeetRooms::remove(Conn& c, bool tell_others) {
  auto it = rooms_.find(c.room);
  if (it == rooms_.end()) return;
  if (leave_) leave_(c.id);
  Room& r = it->second;
  bool was_admitted = std::find(r.admitted.begin(), r.admitted.end(), c.id) != r.admitted.end();
  std::erase(r.admitted, c.id);
  bool was_waiting = std::find(r.waiting.begin(), r.waiting.end(), c.id) != r.waiting.end();
  std::erase(r.waiting, c.id);
  c.joined = c.waiting = false;
  if (tell_others && was_admitted) broadcast(r, dump({{"t", "peer-leave"}, {"id", c.id}}));
  if (was_waiting && r.host)
    if (Conn* h = by_id(r.host)) send(*h, dump({{"t", "lobby-del"}, {"peer", c.id}}));
  if (r.host == c.id) {
    // admitted keeps the order of entry, so the one who has been in longest takes over; 0 means no
    // host.
    r.host = r.admitted.empty() ? 0 : r.admitted.front();
    if (r.host) {
      broadcast(r, dump({{"t", "host"}, {"peer", r.host}}));
      if (Conn* h = by_id(r.host))
        for (uint64_t w : r.waiting)
          if (Conn* o = by_id(w)) send(*h, dump({{"t", "lobby-add"}, {"peer", w}, {"name", o->name}}));
    }
  }
  if (r.admitted.empty()) {
    // Nobody is left to admit the waiting: their connections end.
    for (uint64_t w : std::vector<uint64_t>(r.waiting))
      if (Conn* o = by_id(w)) close(*o);
    rooms_.erase(it);
  }
  c.room.clear();
}

void MeetRooms::on_close(const PeerPtr& p) {
  Conn* c = by_peer(p);
  if (!c) return;
  remove(*c, true);
  // Erased before the conns_ entry, as c points into that map.
  ids_.erase(c->id);
  conns_.erase(p.get());
}

void MeetRooms::handle(Conn& c, const json& m, const std::string& t) {
  auto rit = rooms_.find(c.room);
  if (rit == rooms_.end()) return;
  Room& r = rit->second;
  if (t == "ping") return;
  if (t == "leave") {
    remove(c, true);
    close(c);
    return;
  }
  // From here on the sender is admitted; a waiting one can only ping or leave.
  if (c.waiting) return send_error(c, "warteraum", "noch im Warteraum");
  // Finds another admitted participant of the same room. On null the error has already gone to the
  // sender, so the callers just stop.
  auto to_named = [&](const char* key) -> Conn* {
    auto id = id_of(m, key);
    Conn* o = id ? by_id(*id) : nullptr;
    if (!o || !o->joined || o->room != c.room || o->id == c.id) {
      send_error(c, "ziel", "Teilnehmer nicht im Raum");
      return nullptr;
    }
    return o;
  };
  if (t == "chat") {
    std::string text = str(m, "text");
    if (text.empty()) return;
    if (text.size() > limits_.max_chat_bytes) return send_error(c, "format", "chat message too long");
    // The sender gets its own message back: that is its delivery receipt.
    broadcast(r, dump({{"t", "chat"}, {"from", c.id}, {"text", text}, {"private", false}}));
  } else if (t == "typing") {
    broadcast(r, dump({{"t", "typing"}, {"peer", c.id}, {"on", flag(m, "on")}}), c.id);
  } else if (t == "hand") {
    // Stored as well as sent, so the welcome of a later participant shows it.
    c.hand = flag(m, "on");
    broadcast(r, dump({{"t", "hand"}, {"peer", c.id}, {"on", c.hand}}), c.id);
  } else if (t == "mute") {
    std::string kind = str(m, "kind") == "audio" ? "audio" : "video";
    (kind == "audio" ? c.audio_muted : c.video_muted) = flag(m, "on");
    broadcast(r, dump({{"t", "mute"}, {"peer", c.id}, {"kind", kind}, {"on", flag(m, "on")}}), c.id);
  } else if (t == "screen") {
    c.sharing = flag(m, "on");
    // Only the end is announced here; the start is remembered for control-request.
    if (!c.sharing) broadcast(r, dump({{"t", "screen-off"}, {"peer", c.id}}), c.id);
  } else if (t == "remote") {
    c.vnid.clear();
    if (flag(m, "on"))
      for (char ch : str(m, "vnid"))
        if (ch >= '0' && ch <= '9' && c.vnid.size() < 20) c.vnid += ch;
    broadcast(r, dump({{"t", "remote"}, {"peer", c.id}, {"vnid", c.vnid}}), c.id);
  } else if (t == "cursor") {
    broadcast(r, dump({{"t", "cursor"}, {"peer", c.id}, {"x", number_or_null(m, "x")}, {"y", number_or_null(m, "y")}}),
              c.id);
  } else if (t == "region-on") {
    broadcast(r,
              dump({{"t", "region-on"}, {"peer", c.id}, {"x", number_or_null(m, "x")}, {"y", number_or_null(m, "y")},
                    {"w", number_or_null(m, "w")}, {"h", number_or_null(m, "h")}}),
              c.id);
  } else if (t == "region-req") {
    if (Conn* o = to_named("to"))
      send(*o, dump({{"t", "region-req"}, {"peer", c.id}, {"x", number_or_null(m, "x")}, {"y", number_or_null(m, "y")},
                     {"w", number_or_null(m, "w")}, {"h", number_or_null(m, "h")}}));
  } else if (t == "ctl") {
    auto ev = m.find("ev");
    if (ev == m.end()) return;
    if (Conn* o = to_named("to")) {
      // from is taken from the connection, not from the message; ev passes through unchanged.
      json out{{"t", "ctl"}, {"from", c.id}};
      out["ev"] = *ev;
      send(*o, dump(out));
    }
  } else if (t == "control-request") {
    Conn* o = nullptr;
    // A peer that is given but does not fit gets the error of to_named and does not fall back to
    // whoever is sharing.
    if (m.contains("peer")) {
      o = to_named("peer");
    } else {
      // A request naming nobody asks whoever shares a screen, the first admitted one.
      for (uint64_t id : r.admitted)
        if (Conn* sharer = id != c.id ? by_id(id) : nullptr; sharer && sharer->sharing && !sharer->gone) {
          o = sharer;
          break;
        }
      if (!o) return send_error(c, "kein-teilender", "Niemand teilt gerade einen Bildschirm");
    }
    if (o) send(*o, dump({{"t", "control-requested"}, {"peer", c.id}, {"name", c.name}, {"rtc", flag(m, "rtc")}}));
  } else if (t == "control-answer") {
    if (Conn* o = to_named("peer")) {
      // Without a grant the vnid and the ticket go out empty, whatever the message held.
      bool grant = flag(m, "grant");
      send(*o, dump({{"t", "control-answered"},
                     {"by", c.id},
                     {"grant", grant},
                     {"vnid", grant ? str(m, "vnid") : std::string()},
                     {"ticket", grant ? str(m, "ticket") : std::string()},
                     {"rtc", flag(m, "rtc")}}));
    }
  } else if (t == "control-revoke") {
    if (Conn* o = to_named("peer")) send(*o, dump({{"t", "control-revoked"}, {"peer", c.id}}));
  } else if (t == "lobby" || t == "host-action") {
    moderate(c, r, m, t);
  } else if (t == "offer" || t == "answer" || t == "publish") {
    // Room and id come from the connection. The waiting returned above, so their media messages do
    // not get this far.
    if (media_) media_(c.room, c.id, dump(m));
  } else {
    send_error(c, "format", "unknown kind");
  }
}

void MeetRooms::moderate(Conn& c, Room& r, const json& m, const std::string& t) {
  if (r.host != c.id) return send_error(c, "nicht-gastgeber", "Nur der Gastgeber darf das.");
  std::string action = str(m, "action");
  auto peer = id_of(m, "peer");
  if (t == "lobby") {
    if (action == "on" || action == "off") {
      // Turning it off does not admit those already waiting; that takes admit or admit-all.
      r.waiting_room = action == "on";
      broadcast(r, dump({{"t", "lobby-state"}, {"on", r.waiting_room}}));
    } else if (action == "admit" || action == "deny") {
      Conn* o = peer ? by_id(*peer) : nullptr;
      if (!o || !o->waiting || o->room != c.room) return send_error(c, "ziel", "niemand wartet so");
      send(c, dump({{"t", "lobby-del"}, {"peer", o->id}}));
      if (action == "admit") {
        admit(*o, r);
      } else {
        // Taken out by hand, since deny does not do it and remove would send the host a second
        // lobby-del.
        std::erase(r.waiting, o->id);
        o->waiting = false;
        o->room.clear();
        deny(*o, "abgelehnt", "Der Gastgeber hat den Beitritt abgelehnt.");
      }
    } else if (action == "admit-all") {
      // A copy, because admit erases from r.waiting.
      for (uint64_t w : std::vector<uint64_t>(r.waiting))
        if (Conn* o = by_id(w)) {
          send(c, dump({{"t", "lobby-del"}, {"peer", w}}));
          admit(*o, r);
        }
    } else {
      send_error(c, "format", "unknown action");
    }
    return;
  }
  if (action == "mute") {
    Conn* o = peer ? by_id(*peer) : nullptr;
    if (!o || !o->joined || o->room != c.room) return send_error(c, "ziel", "Teilnehmer nicht im Raum");
    // Only a request: audio_muted changes when the participant sends its own mute.
    send(*o, dump({{"t", "force-mute"}, {"kind", "audio"}}));
  } else if (action == "mute-all") {
    broadcast(r, dump({{"t", "force-mute"}, {"kind", "audio"}}), c.id);
  } else if (action == "kick") {
    Conn* o = peer ? by_id(*peer) : nullptr;
    if (!o || !o->joined || o->room != c.room || o->id == c.id)
      return send_error(c, "ziel", "Teilnehmer nicht im Raum");
    send(*o, dump({{"t", "kicked"}, {"msg", "Der Gastgeber hat dich aus dem Meeting entfernt."}}));
    remove(*o, true);
    close(*o);
  } else if (action == "end") {
    // A copy, because end_meeting clears c.room and erases the room r refers to.
    std::string id = c.room;
    (void)table_.end(id);
    end_meeting(id, "Der Gastgeber hat das Meeting beendet.");
  } else {
    send_error(c, "format", "unknown action");
  }
}

// Ends the room for admitted and waiting alike. Each gets the ended message and no peer-leave,
// since nobody stays to need it; an id without a live room does nothing.
void MeetRooms::end_meeting(const std::string& meeting_id, const std::string& msg) {
  auto it = rooms_.find(meeting_id);
  if (it == rooms_.end()) return;
  std::vector<uint64_t> all = it->second.admitted;
  all.insert(all.end(), it->second.waiting.begin(), it->second.waiting.end());
  std::string text = dump({{"t", "ended"}, {"msg", msg}});
  for (uint64_t id : all)
    if (Conn* o = by_id(id)) {
      send(*o, text);
      o->joined = o->waiting = false;
      o->room.clear();
      close(*o);
    }
  rooms_.erase(it);
}

// In order of entry and without the waiting; an unknown id gives an empty list.
std::vector<RoomParticipant> MeetRooms::participants(std::string_view meeting_id) const {
  std::vector<RoomParticipant> out;
  auto it = rooms_.find(std::string(meeting_id));
  if (it == rooms_.end()) return out;
  for (uint64_t id : it->second.admitted) {
    auto pi = ids_.find(id);
    if (pi == ids_.end()) continue;
    auto ci = conns_.find(pi->second);
    if (ci == conns_.end()) continue;
    const Conn& c = ci->second;
    out.push_back({c.name, it->second.host == c.id, c.audio_muted, c.video_muted, c.hand, !c.vnid.empty()});
  }
  return out;
}

// Two clocks apply: a connection in no room is judged by the time since it opened, whatever it
// sends, and one admitted or waiting by the time since its last text. They are collected first, so
// that closing one cannot disturb the walk over conns_.
void MeetRooms::tick() {
  auto now = clock_->now();
  std::vector<PeerPtr> silent;
  for (auto& [k, c] : conns_) {
    if (c.gone) continue;
    bool in = c.joined || c.waiting;
    if ((!in && now - c.opened >= limits_.join_timeout) || (in && now - c.last_seen >= limits_.idle_timeout))
      silent.push_back(c.peer);
  }
  for (auto& p : silent)
    if (Conn* c = by_peer(p)) {
      remove(*c, true);
      close(*c);
    }
}

}  // namespace relay
