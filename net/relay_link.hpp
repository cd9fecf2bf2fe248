// One WebSocket connection to the relay (TLS for wss, plain TCP for ws).
// The owner keeps the Connection and reads from it; the writing half goes to
// the connection's single writer. Everything read comes from the network.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace net {

enum class FrameKind { Text, Binary, Ping, Pong, Close, End };

struct Frame {
  FrameKind kind = FrameKind::End;
  std::string data;  // payload of text and binary messages
};

// One message for the outgoing queue.
struct OutMsg {
  enum class Kind { Text, Binary, Ping, Close };
  Kind kind = Kind::Text;
  std::string data;

  static OutMsg text(std::string s) { return {Kind::Text, std::move(s)}; }
  static OutMsg binary(std::string s) { return {Kind::Binary, std::move(s)}; }
  static OutMsg ping() { return {Kind::Ping, {}}; }
  static OutMsg close() { return {Kind::Close, {}}; }
};

namespace impl {
struct Link;
}

// The writing half: one writer at a time.
class WriteHalf {
 public:
  WriteHalf() = default;
  explicit WriteHalf(std::shared_ptr<impl::Link> l) : link_(std::move(l)) {}
  // Writes one message; returns when it is on the wire or the write failed.
  // Blocks: never call it from a runtime thread.
  Status write(const OutMsg& m);
  // Starts writing one message and returns at once; `done` runs on the connection's
  // strand when it is on the wire or the write failed. One write at a time.
  void write_async(OutMsg m, std::function<void(Status)> done);
  // Runs `f` on the connection's strand (where `done` of write_async runs too).
  void post(std::function<void()> f) const;
  // On the strand only: while on, written messages are held back (each write completes at
  // once); once off, they leave with the next message in one send, so that a batch of small
  // ones costs one system call and one TCP segment. flush() sends them when none follows.
  void hold(bool on) const;
  void flush() const;
  explicit operator bool() const { return static_cast<bool>(link_); }

 private:
  std::shared_ptr<impl::Link> link_;
};

class Connection {
 public:
  explicit Connection(std::shared_ptr<impl::Link> l);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();  // drops the socket

  // The next frame: Close or End when the connection ended normally, an error
  // when reading failed. After the end every further read returns End.
  Result<Frame> read();
  // As read, but none when nothing arrived within `timeout`.
  Result<std::optional<Frame>> read_for(std::chrono::nanoseconds timeout);

  // The writing half (may be taken several times; only one writer may use them).
  WriteHalf writer() const { return WriteHalf(link_); }

  // Cuts the connection at once; pending reads end.
  void shutdown();

 private:
  std::shared_ptr<impl::Link> link_;
};

// Opens one connection; see relay_url.hpp for the accepted URLs.
Result<Connection> connect(std::string_view url);

}  // namespace net
