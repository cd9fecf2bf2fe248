// The yamux session as a state machine without I/O: bytes from the peer go in
// through receive(), frames for the peer come out of take_output(), and what
// changed for the streams comes out of take_events(). The driver that owns the
// socket (and its locking) sits on top of it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "tunnel/proto/yamux_frame.hpp"

namespace yamux {

// The client opens odd stream ids, the server even ones.
enum class Role { Client, Server };

enum class GoAwayCode : uint32_t { Normal = 0, ProtocolError = 1, InternalError = 2 };

struct Settings {
  std::size_t max_streams = 512;
  uint32_t max_frame = 16 * 1024;             // largest data payload sent
  uint32_t max_stream_window = 16u << 20;     // receive window a fast reader grows to
  uint64_t connection_window = 1ull << 30;    // all stream windows above the initial one together
};

struct Event {
  enum Kind {
    Inbound,    // the peer opened stream `id`; accept() hands it out
    Readable,   // data arrived on `id`
    ReadEnd,    // the peer closed its sending direction of `id`
    Reset,      // `id` was reset (by the peer, or because the session ended)
    Writable,   // the peer widened the send window of `id`
    Pong,       // our ping `value` was answered
    GoAway,     // the peer will take no more streams; `value` is the code
  };
  Kind kind;
  uint32_t id = 0;
  uint32_t value = 0;
  bool operator==(const Event&) const = default;
};

struct ReadOutcome {
  std::size_t n = 0;
  bool end = false;  // nothing buffered and the peer has closed its side
};

struct StreamInfo {
  bool read_closed = false;   // the peer sent FIN
  bool write_closed = false;  // we sent FIN
  bool reset = false;
  std::size_t buffered = 0;
  uint64_t send_window = 0;
};

class Session {
 public:
  explicit Session(Role role, Settings settings = {});

  // Feeds bytes from the transport, in any split. A protocol fault queues a
  // go-away and fails this and every later call.
  Status receive(base::ByteView bytes);
  // The transport ended: every stream is reset and no more streams come.
  void transport_ended();

  base::Bytes take_output();
  std::size_t output_size() const { return out_.size(); }
  std::vector<Event> take_events();

  // Inbound streams in the order they were opened; nullopt when none is waiting.
  std::optional<uint32_t> accept();
  Result<uint32_t> open();

  // Copies buffered bytes, also after a reset (then fails once they are gone);
  // may queue a window update.
  Result<ReadOutcome> read(uint32_t id, std::span<uint8_t> out);
  // Takes as much as the send window allows (possibly 0: wait for Writable).
  Result<std::size_t> send(uint32_t id, base::ByteView data);
  Status close_write(uint32_t id);
  // The owner is done with the stream: one we were still sending on is reset
  // towards the peer, or closed normally when the peer's direction had ended;
  // after our own FIN nothing more is sent.
  void release(uint32_t id);
  std::optional<StreamInfo> info(uint32_t id) const;

  void ping(uint32_t value);
  void go_away(GoAwayCode code);

  std::size_t stream_count() const { return streams_.size(); }
  bool ended() const { return ended_; }
  // Why the session ended: nothing for an orderly end.
  std::optional<Error> failure() const { return failure_; }
  std::optional<uint32_t> peer_go_away() const { return peer_go_away_; }

 private:
  struct Stream {
    bool read_closed = false;
    bool write_closed = false;
    bool reset = false;
    bool inbound = false;
    uint32_t recv_window = kInitialStreamWindow;  // what the peer may still send
    uint32_t target_window = kInitialStreamWindow;
    uint64_t send_window = kInitialStreamWindow;
    std::deque<base::Bytes> chunks;
    std::size_t front_off = 0;
    std::size_t buffered = 0;
  };

  Status protocol_error(std::string text);
  Status on_header(const Header& h);
  Status on_syn(uint32_t id, bool& accepted);
  void on_flags(uint32_t id, uint16_t flags);
  void on_body(base::ByteView bytes);
  void frame(Type type, uint16_t flags, uint32_t id, uint32_t length);
  void maybe_update(uint32_t id, Stream& s);
  void drop_stream(uint32_t id);
  uint64_t grown_windows() const;
  void end_all();
  void finish_frame();

  Role role_;
  Settings settings_;
  std::map<uint32_t, Stream> streams_;
  std::deque<uint32_t> backlog_;
  uint32_t next_id_;
  uint32_t last_inbound_ = 0;
  base::Bytes out_;
  std::vector<Event> events_;

  // Frame being read.
  uint8_t head_[kHeaderSize];
  std::size_t head_len_ = 0;
  std::optional<Header> current_;
  uint32_t body_left_ = 0;
  bool body_discard_ = false;

  bool ended_ = false;
  bool local_go_away_ = false;
  std::optional<uint32_t> peer_go_away_;
  std::optional<Error> failure_;
};

}  // namespace yamux
