/*
 * Runs one yamux connection purely in memory, for either role. receive() assembles headers and
 * passes data bodies on; on_header answers pings, opens streams and keeps the windows, and on_body
 * stores the bytes until read() takes them. What the peer must be told collects in `out_` and what
 * the owner must know in `events_`, so the owner has to drain both after feeding input, and `out_`
 * also after its own calls. read() gives the peer new window as data is consumed, which keeps a
 * stream flowing.
 */
#include "tunnel/proto/yamux_session.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace yamux {

namespace {
std::string id_text(uint32_t id) { return std::to_string(id); }
}  // namespace

Session::Session(Role role, Settings settings)
    : role_(role), settings_(settings), next_id_(role == Role::Client ? 1 : 2) {}

void Session::frame(Type type, uint16_t flags, uint32_t id, uint32_t length) {
  const auto h = encode(Header{type, flags, id, length});
  out_.insert(out_.end(), h.begin(), h.end());
}

base::Bytes Session::take_output() {
  base::Bytes b;
  b.swap(out_);
  return b;
}

std::vector<Event> Session::take_events() {
  std::vector<Event> e;
  e.swap(events_);
  return e;
}

// Clearing the backlog means streams not yet accepted are no longer handed out. Streams the peer
// had finished are not reset and can still be read to their normal end.
void Session::end_all() {
  ended_ = true;
  backlog_.clear();
  for (auto& [id, s] : streams_) {
    // What arrived stays readable; a stream the peer had not finished then breaks.
    if (s.reset || s.read_closed) continue;
    s.reset = true;
    events_.push_back({Event::Reset, id});
  }
}

// The go-away is only queued in `out_`, so the owner must still write the output after this
// failure for the peer to learn of it.
Status Session::protocol_error(std::string text) {
  failure_ = Error(std::move(text));
  frame(Type::GoAway, 0, 0, static_cast<uint32_t>(GoAwayCode::ProtocolError));
  end_all();
  return base::fail(*failure_);
}

void Session::transport_ended() {
  if (ended_) return;
  // A go-away with code 0 is an orderly end and leaves `failure_` empty.
  if (peer_go_away_ && *peer_go_away_ != 0)
    failure_ = Error(*peer_go_away_ == 1 ? "yamux: the peer ended the session for a protocol error"
                                          : "yamux: the peer ended the session for an internal error");
  end_all();
}

Status Session::receive(base::ByteView bytes) {
  while (!bytes.empty()) {
    if (failure_) return base::fail(*failure_);
    if (ended_) return base::fail("yamux: session ended");
    if (!current_) {
      // A header can arrive in pieces: with 5 bytes already in `head_`, at most 7 more are taken
      // and the rest stays in `bytes` for the body.
      const std::size_t n = std::min(kHeaderSize - head_len_, bytes.size());
      std::memcpy(head_ + head_len_, bytes.data(), n);
      head_len_ += n;
      bytes = bytes.subspan(n);
      if (head_len_ < kHeaderSize) break;
      head_len_ = 0;
      auto h = decode(base::ByteView(head_, kHeaderSize));
      if (!h) return protocol_error(h.error().cause);
      if (auto st = on_header(*h); !st) return st;
      continue;
    }
    const std::size_t n = std::min<std::size_t>(body_left_, bytes.size());
    if (!body_discard_) on_body(bytes.first(n));
    body_left_ -= static_cast<uint32_t>(n);
    bytes = bytes.subspan(n);
    if (body_left_ == 0) finish_frame();
  }
  if (failure_) return base::fail(*failure_);
  return base::ok();
}

void Session::finish_frame() {
  // Copied because the reset destroys the header. The flags of a data frame take effect only here,
  // after its whole body, so a FIN cannot overtake the bytes it came with.
  const Header h = *current_;
  current_.reset();
  if (!body_discard_) on_flags(h.stream_id, h.flags);
  body_discard_ = false;
}

Status Session::on_syn(uint32_t id, bool& accepted) {
  accepted = false;
  const bool odd = id % 2 == 1;
  const bool peer_parity = role_ == Role::Server ? odd : !odd;
  // New ids must have the peer's parity and keep rising: a server that has seen 5 accepts 7, but
  // neither 6 nor 3. The id is recorded before the limit check, so a refused id cannot be used
  // again either.
  if (!peer_parity || id <= last_inbound_ || streams_.contains(id))
    return protocol_error("yamux: stream id " + id_text(id) + " not valid for a new stream");
  last_inbound_ = id;
  if (local_go_away_ || streams_.size() >= settings_.max_streams) {
    // Refuse this one stream; the session carries on.
    frame(Type::WindowUpdate, flag::Rst, id, 0);
    return base::ok();
  }
  Stream s;
  s.inbound = true;
  streams_.emplace(id, std::move(s));
  backlog_.push_back(id);
  frame(Type::WindowUpdate, flag::Ack, id, 0);
  events_.push_back({Event::Inbound, id});
  accepted = true;
  return base::ok();
}

void Session::on_flags(uint32_t id, uint16_t flags) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  if (s.reset) return;
  if (flags & flag::Rst) {
    // Bytes sent before the reset (a last reply, say) are still handed out.
    s.reset = true;
    events_.push_back({Event::Reset, id});
    return;
  }
  if ((flags & flag::Fin) && !s.read_closed) {
    s.read_closed = true;
    events_.push_back({Event::ReadEnd, id});
  }
}

Status Session::on_header(const Header& h) {
  switch (h.type) {
    case Type::Ping:
      // The answer repeats the ping's value so the peer can match it; a ping with neither flag is
      // ignored.
      if (h.flags & flag::Syn) frame(Type::Ping, flag::Ack, 0, h.length);
      else if (h.flags & flag::Ack) events_.push_back({Event::Pong, 0, h.length});
      return base::ok();
    case Type::GoAway:
      // This does not end the session: open() refuses from now on, while existing streams carry
      // on.
      peer_go_away_ = h.length;
      events_.push_back({Event::GoAway, 0, h.length});
      return base::ok();
    case Type::WindowUpdate:
    case Type::Data:
      break;
  }
  bool known = streams_.contains(h.stream_id);
  if (h.flags & flag::Syn) {
    // on_syn overwrites `known`. A refused stream stays unknown, so the body of its data frame is
    // read off and discarded, which keeps the next header in step.
    if (auto st = on_syn(h.stream_id, known); !st) return st;
  }
  if (h.type == Type::WindowUpdate) {
    // Updates for unknown ids are ignored, since the stream may have been released while the frame
    // was under way.
    if (known) {
      Stream& s = streams_.at(h.stream_id);
      if (!s.reset && h.length > 0) {
        s.send_window += h.length;
        events_.push_back({Event::Writable, h.stream_id});
      }
      on_flags(h.stream_id, h.flags);
    }
    return base::ok();
  }
  // Data: the body is checked against the window before any of it is taken.
  current_ = h;
  body_left_ = h.length;
  body_discard_ = !known;
  if (known) {
    Stream& s = streams_.at(h.stream_id);
    if (h.length > s.recv_window)
      return protocol_error("yamux: stream " + id_text(h.stream_id) + " sent " + std::to_string(h.length) +
                            " bytes, beyond its window of " + std::to_string(s.recv_window));
    if (s.reset) {
      body_discard_ = true;
    } else if (s.read_closed && h.length > 0) {
      // Data after the peer's FIN: this stream is broken, the session is not.
      frame(Type::WindowUpdate, flag::Rst, h.stream_id, 0);
      s.reset = true;
      events_.push_back({Event::Reset, h.stream_id});
      body_discard_ = true;
    } else {
      // Charged in full up front, although the body may arrive over many receive() calls.
      s.recv_window -= h.length;
    }
  }
  if (body_left_ == 0) finish_frame();
  return base::ok();
}

void Session::on_body(base::ByteView bytes) {
  if (bytes.empty()) return;
  auto it = streams_.find(current_->stream_id);
  if (it == streams_.end() || it->second.reset) return;  // released meanwhile
  Stream& s = it->second;
  // Small pieces join the last chunk so a trickling peer costs no chunk per byte.
  if (!s.chunks.empty() && s.chunks.back().size() < 4096)
    s.chunks.back().insert(s.chunks.back().end(), bytes.begin(), bytes.end());
  else
    s.chunks.emplace_back(bytes.begin(), bytes.end());
  s.buffered += bytes.size();
  // Consecutive pieces for one stream share a Readable event as long as it is still the last one
  // queued.
  if (events_.empty() || events_.back() != Event{Event::Readable, current_->stream_id})
    events_.push_back({Event::Readable, current_->stream_id});
}

std::optional<uint32_t> Session::accept() {
  while (!backlog_.empty()) {
    const uint32_t id = backlog_.front();
    backlog_.pop_front();
    // release() leaves the id in the backlog, so a stream released before it was accepted is
    // skipped here.
    if (streams_.contains(id)) return id;
  }
  return std::nullopt;
}

Result<uint32_t> Session::open() {
  if (ended_) return base::fail("yamux: session ended");
  if (peer_go_away_) return base::fail("yamux: the peer takes no more streams");
  if (streams_.size() >= settings_.max_streams) return base::fail("yamux: too many streams");
  const uint32_t id = next_id_;
  next_id_ += 2;
  streams_.emplace(id, Stream{});
  // The stream can be sent on at once, within the initial window, without waiting for the peer's
  // Ack.
  frame(Type::WindowUpdate, flag::Syn, id, 0);
  return id;
}

uint64_t Session::grown_windows() const {
  uint64_t sum = 0;
  for (const auto& [id, s] : streams_) {
    // Unread bytes count too: 300 KiB of window and 100 KiB buffered exceed the initial 256 KiB by
    // 144 KiB.
    const uint64_t outstanding = uint64_t{s.recv_window} + s.buffered;
    if (outstanding > kInitialStreamWindow) sum += outstanding - kInitialStreamWindow;
  }
  return sum;
}

// Example: a fresh stream has been drained and its window is down to 100 KiB. That is below half
// of 256, so the target doubles to 512 and `want` is 412, enough to pass the batching limit of
// 256. Of this, 156 KiB restore the initial window and are granted whatever the budget says; the
// other 256 must fit into what connection_window has left. If they do, the peer gets 412 KiB in
// one update.
void Session::maybe_update(uint32_t id, Stream& s) {
  if (ended_ || s.reset || s.read_closed) return;
  // A reader that has caught up gets a wider window, within the connection's budget.
  if (s.buffered == 0 && s.recv_window < s.target_window / 2)
    s.target_window = std::min(s.target_window * 2, std::max(settings_.max_stream_window, kInitialStreamWindow));
  const uint64_t outstanding = uint64_t{s.recv_window} + s.buffered;
  if (outstanding >= s.target_window) return;
  const uint64_t want = s.target_window - outstanding;
  if (want < s.target_window / 2) return;  // batch small updates
  const uint64_t base_part = outstanding < kInitialStreamWindow ? std::min(want, kInitialStreamWindow - outstanding) : 0;
  const uint64_t used = grown_windows();
  const uint64_t left = used < settings_.connection_window ? settings_.connection_window - used : 0;
  const uint64_t delta = base_part + std::min(want - base_part, left);
  if (delta == 0) return;
  s.recv_window += static_cast<uint32_t>(delta);
  frame(Type::WindowUpdate, 0, id, static_cast<uint32_t>(delta));
}

Result<ReadOutcome> Session::read(uint32_t id, std::span<uint8_t> out) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return base::fail("yamux: no stream " + id_text(id));
  Stream& s = it->second;
  if (s.reset && s.buffered == 0) return base::fail("yamux: stream reset");
  std::size_t n = 0;
  // Partly read chunks are not trimmed; `front_off` marks how far the first one has been read and
  // returns to 0 when that chunk is dropped.
  while (n < out.size() && !s.chunks.empty()) {
    base::Bytes& c = s.chunks.front();
    const std::size_t k = std::min(out.size() - n, c.size() - s.front_off);
    std::memcpy(out.data() + n, c.data() + s.front_off, k);
    n += k;
    s.front_off += k;
    if (s.front_off == c.size()) {
      s.chunks.pop_front();
      s.front_off = 0;
    }
  }
  s.buffered -= n;
  // Window is given back when bytes are read, not when they arrive, so a slow reader holds the
  // peer back.
  if (n > 0) maybe_update(id, s);
  return ReadOutcome{n, n == 0 && s.read_closed};
}

Result<std::size_t> Session::send(uint32_t id, base::ByteView data) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return base::fail("yamux: no stream " + id_text(id));
  Stream& s = it->second;
  if (s.reset) return base::fail("yamux: stream reset");
  if (ended_) return base::fail("yamux: session ended");
  if (s.write_closed) return base::fail("yamux: stream closed for writing");
  const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(data.size(), s.send_window));
  for (std::size_t off = 0; off < n;) {
    // At the default max_frame, 40000 bytes become frames of 16384, 16384 and 7232. Bytes beyond
    // the send window are not queued; the caller has to offer them again.
    const std::size_t k = std::min<std::size_t>(n - off, settings_.max_frame);
    frame(Type::Data, 0, id, static_cast<uint32_t>(k));
    out_.insert(out_.end(), data.begin() + off, data.begin() + off + k);
    off += k;
  }
  s.send_window -= n;
  return n;
}

Status Session::close_write(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return base::fail("yamux: no stream " + id_text(id));
  Stream& s = it->second;
  if (s.reset) return base::fail("yamux: stream reset");
  // Closing twice succeeds, even after the session has ended, so this test comes before that one.
  if (s.write_closed) return base::ok();
  if (ended_) return base::fail("yamux: session ended");
  s.write_closed = true;
  frame(Type::WindowUpdate, flag::Fin, id, 0);
  return base::ok();
}

// Erasing the stream also discards its unread bytes. Later frames for the id find no stream, and
// their data is read off and dropped.
void Session::release(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  const Stream& s = it->second;
  // Only a stream we were still sending on is reset; our FIN, once sent, stands.
  if (!ended_ && !s.reset && !s.write_closed)
    frame(Type::WindowUpdate, s.read_closed ? flag::Fin : flag::Rst, id, 0);
  streams_.erase(it);
}

std::optional<StreamInfo> Session::info(uint32_t id) const {
  auto it = streams_.find(id);
  if (it == streams_.end()) return std::nullopt;
  const Stream& s = it->second;
  return StreamInfo{s.read_closed, s.write_closed, s.reset, s.buffered, s.send_window};
}

void Session::ping(uint32_t value) {
  if (!ended_) frame(Type::Ping, flag::Syn, 0, value);
}

void Session::go_away(GoAwayCode code) {
  if (ended_ || local_go_away_) return;
  // From here on_syn refuses new streams with a reset, while existing ones continue.
  local_go_away_ = true;
  frame(Type::GoAway, 0, 0, static_cast<uint32_t>(code));
}

}  // namespace yamux
