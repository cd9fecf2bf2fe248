// The client end of an open WebSocket connection, taken over from Beast once the
// handshake is done: masked frames go out with send(), frames come in with recvmsg(),
// which also gives the kernel's time of arrival in the socket (SO_TIMESTAMPNS). A load
// client measures with it when a message reached the receiver, apart from when the
// receiving program got round to reading it.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// CLOCK_REALTIME in nanoseconds: the clock of the kernel's arrival stamps.
int64_t wall_ns();

class RawWs {
 public:
  // Each binary message that came in, with the arrival time of the read that completed
  // it (the latest packet of that read: never earlier than the message's own arrival).
  using OnMessage = std::function<void(std::string_view data, int64_t arrival_ns)>;

  // `sock` stays the caller's and must have no operation pending.
  explicit RawWs(boost::asio::ip::tcp::socket& sock, std::size_t max_message = 1u << 20);
  // One binary message; false once the connection failed.
  bool send_binary(std::string_view data);
  // Reads until the connection ends, answering pings.
  void start(OnMessage on_message);
  bool dead() const { return dead_; }

 private:
  void send_frame(int opcode, std::string_view payload);
  void flush();
  void wait_readable();
  void read_ready();
  bool parse();

  boost::asio::ip::tcp::socket& sock_;
  int fd_;
  std::size_t max_message_;
  std::vector<char> in_;
  std::size_t have_ = 0;
  std::string out_;  // what the socket did not take yet
  bool waiting_write_ = false;
  std::string partial_;  // a fragmented message so far
  int partial_op_ = 0;
  int64_t arrival_ns_ = 0;
  uint32_t mask_state_;
  bool dead_ = false;
  OnMessage on_message_;
};

}  // namespace testsupport
