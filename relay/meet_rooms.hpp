// od-relay's meeting rooms on /ws: in memory, keyed by meeting ID. Every message
// comes from the network; the sender id of everything forwarded is the one the
// server gave the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "relay/hub.hpp"
#include "relay/meet_table.hpp"
#include "relay/password_gate.hpp"

namespace relay {

struct MeetLimits {
  std::size_t max_participants = 50;      // admitted and waiting, per room
  std::size_t max_name_bytes = 128;
  std::size_t max_chat_bytes = 4000;
  double rate_per_second = 60;            // messages, sustained
  double rate_burst = 240;
  std::chrono::milliseconds join_timeout{30'000};  // a connection that never joins
  std::chrono::milliseconds idle_timeout{60'000};  // a joined connection that falls silent
};

struct RoomParticipant {
  std::string name;
  bool host = false, audio_muted = false, video_muted = false, hand = false, vn = false;
};

// A client message: a JSON object with a text "t" of 3 to 17 characters, at most
// `max_bytes` long; none for anything else.
std::optional<nlohmann::json> parse_client_message(std::string_view text, std::size_t max_bytes);

// Where "offer", "answer" and "publish" go; empty until media is relayed.
using MediaHook = std::function<void(std::string_view room, uint64_t from, std::string_view text)>;

class MeetRooms {
 public:
  using UserLookup = std::function<std::optional<std::string>(std::string_view token)>;
  MeetRooms(MeetingTable& table, UserLookup users, std::shared_ptr<base::Clock> clock, PasswordGate& gate,
            MeetLimits limits = {});

  void on_open(const PeerPtr& p);
  void on_text(const PeerPtr& p, std::string_view text);
  void on_close(const PeerPtr& p);
  void tick();
  void set_media_hook(MediaHook h) { media_ = std::move(h); }
  // Told when a participant leaves its room (the media side drops its peer).
  void set_leave_hook(std::function<void(uint64_t id)> h) { leave_ = std::move(h); }
  // Sends a text to a participant's connection; nothing when it is gone.
  void send_to(uint64_t id, const std::string& text);

  // The admitted participants of a meeting, for the API's participant list.
  std::vector<RoomParticipant> participants(std::string_view meeting_id) const;
  // An ended meeting's connections are told and closed.
  void end_meeting(const std::string& meeting_id, const std::string& msg);

 private:
  struct Conn {
    PeerPtr peer;
    uint64_t id = 0;
    std::string room;
    std::string name, vnid, user;
    bool joined = false, waiting = false, creator = false, gone = false;
    bool checking = false;  // its password is being checked
    std::vector<std::string> held;  // what came during the check, taken in order after it
    bool audio_muted = false, video_muted = false, hand = false, rtc_control = false, sharing = false;
    base::Clock::time_point opened, last_seen, rate_at;
    double tokens = 0;
  };
  struct Room {
    std::string title, owner;
    uint64_t host = 0;
    bool waiting_room = false;
    std::vector<uint64_t> admitted;  // in order of admission
    std::vector<uint64_t> waiting;
  };

  void join(Conn& c, const nlohmann::json& m);
  void enter(Conn& c, const MeetingRow& row, const nlohmann::json& m);
  Conn* by_peer(const PeerPtr& p);
  Conn* by_id(uint64_t id);
  void send(Conn& c, const std::string& text);
  void send_error(Conn& c, std::string_view code, std::string_view msg);
  void deny(Conn& c, std::string_view code, std::string_view msg);
  void close(Conn& c);
  void admit(Conn& c, Room& r);
  void remove(Conn& c, bool tell_others);
  void broadcast(const Room& r, const std::string& text, uint64_t except = 0);
  bool rate_ok(Conn& c);
  void handle(Conn& c, const nlohmann::json& m, const std::string& t);
  void moderate(Conn& c, Room& r, const nlohmann::json& m, const std::string& t);

  MeetingTable& table_;
  UserLookup users_;
  std::shared_ptr<base::Clock> clock_;
  PasswordGate& gate_;
  MeetLimits limits_;
  MediaHook media_;
  std::function<void(uint64_t)> leave_;
  uint64_t next_id_ = 1;
  std::unordered_map<Peer*, Conn> conns_;
  std::unordered_map<uint64_t, Peer*> ids_;
  std::map<std::string, Room> rooms_;
};

}  // namespace relay
