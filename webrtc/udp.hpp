// One IPv4 UDP socket as the media paths use it: bound, non-blocking by default, with
// bounded blocking receives for loops that wait on it. Received datagrams come from the
// network and may be anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "webrtc/ice.hpp"

namespace webrtc {

class UdpSocket {
 public:
  // Binds to `ip:port` ("0.0.0.0" and 0 for any interface and a free port).
  static Result<UdpSocket> bind(std::string_view ip, uint16_t port);
  UdpSocket() = default;
  UdpSocket(UdpSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UdpSocket& operator=(UdpSocket&& o) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket() { close(); }

  Status set_nonblocking(bool on);
  Status set_receive_timeout(std::chrono::milliseconds t);
  Result<Address> local_address() const;
  Status connect(const Address& to);
  // Nothing when no datagram was there (would-block or time-out).
  Result<std::optional<std::pair<size_t, Address>>> receive(std::span<uint8_t> buffer);
  Status send_to(std::span<const uint8_t> bytes, const Address& to);
  void close();
  bool is_open() const { return fd_ >= 0; }

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// "a.b.c.d" as an address with `port`; none for anything else.
std::optional<Address> parse_ipv4(std::string_view text, uint16_t port = 0);

// The address this PC uses to reach `probe` (a UDP connect sends nothing); none when there
// is no route or it is a loopback address.
std::optional<Address> own_address(const Address& probe);

}  // namespace webrtc
