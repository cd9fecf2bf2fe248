// od-relay's media side of the meeting rooms: one UDP socket and one stack peer per
// participant. It answers each participant's offer, adds a send line for every track
// another participant of the room publishes (announced with "track" and a server
// "offer"), forwards media without touching payloads (sealed media stay sealed),
// passes keyframe requests back to the sender and repairs losses per hop. Messages and
// datagrams come from the network and may be anything.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace relay {

struct MeetMediaLimits {
  std::size_t max_tracks_per_room = 48;
  std::size_t max_inbox = 1024;  // signalling messages waiting for the media thread
  std::size_t max_sdp_bytes = 64 * 1024;
  // Addresses a participant proved with a STUN check carrying its own credentials; only
  // these route datagrams. The oldest goes when a participant proves one more.
  std::size_t max_addresses_per_participant = 4;
  std::size_t max_addresses_per_room = 64;
};

struct MeetMediaStats {
  std::size_t participants = 0;  // with a peer
  std::size_t addresses = 0;     // proven addresses, all rooms
  std::size_t tracks = 0;        // published tracks, all rooms
};

// Sends a text to a participant's signalling connection; called on the media thread.
using MediaSendFn = std::function<void(uint64_t to, std::string text)>;

class MeetMedia {
 public:
  // `listen` is "IP:PORT"; the IP is also the host candidate offered (0.0.0.0: the own address).
  static Result<std::unique_ptr<MeetMedia>> start(std::string_view listen, MediaSendFn send,
                                                  MeetMediaLimits limits = {});
  ~MeetMedia();
  MeetMedia(const MeetMedia&) = delete;
  MeetMedia& operator=(const MeetMedia&) = delete;

  // "offer", "answer" and "publish" of a participant (any thread).
  void on_message(std::string_view room, uint64_t from, std::string_view text);
  // The participant left its room (any thread).
  void on_leave(uint64_t id);
  uint16_t port() const;
  // As of the media thread's latest pass.
  std::size_t participants() const { return stats().participants; }
  MeetMediaStats stats() const;

  struct Impl;

 private:
  explicit MeetMedia(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace relay
