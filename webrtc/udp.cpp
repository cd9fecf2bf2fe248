/*
 * Owns one IPv4 UDP descriptor and turns failed socket calls into errors with the errno text.
 * UdpSocket::bind parses the address, opens the descriptor and binds it; the other methods then
 * work on that descriptor until close. Addresses pass through to_sockaddr and from_sockaddr on
 * their way to and from the kernel. own_address uses a short-lived socket to learn which local
 * address the system picks for a route.
 */
#include "webrtc/udp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

namespace webrtc {
namespace {

std::unexpected<Error> sys_error(const char* what) { return base::fail(std::string(what) + ": " + std::strerror(errno)); }

sockaddr_in to_sockaddr(const Address& a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(a.port);
  // The four bytes are already in network order; only the port needs converting.
  std::memcpy(&s.sin_addr.s_addr, a.ip.data(), 4);
  return s;
}

Address from_sockaddr(const sockaddr_in& s) {
  Address a;
  std::memcpy(a.ip.data(), &s.sin_addr.s_addr, 4);
  a.port = ntohs(s.sin_port);
  return a;
}

}  // namespace

std::optional<Address> parse_ipv4(std::string_view text, uint16_t port) {
  Address a;
  a.port = port;
  for (int i = 0; i < 4; ++i) {
    size_t dot = text.find('.');
    // The first three parts must end in a dot and the fourth must not: "1.2.3" fails at the third
    // part, "1.2.3.4.5" at the fourth.
    if ((i < 3) != (dot != std::string_view::npos)) return std::nullopt;
    auto part = text.substr(0, dot);
    unsigned v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // from_chars stops at the first character that is not a digit, so p must reach the end: "1x"
    // is refused. Leading zeros stay decimal, "010" gives 10.
    if (part.empty() || part.size() > 3 || ec != std::errc() || p != part.data() + part.size() || v > 255)
      return std::nullopt;
    a.ip[i] = uint8_t(v);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return a;
}

Result<UdpSocket> UdpSocket::bind(std::string_view ip, uint16_t port) {
  auto a = parse_ipv4(ip, port);
  if (!a) return base::fail("not an IPv4 address: " + std::string(ip));
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sys_error("socket");
  // From here s owns the descriptor, so a failed bind closes it on return, after sys_error has
  // read errno.
  UdpSocket s(fd);
  auto sa = to_sockaddr(*a);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return sys_error("bind");
  return s;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void UdpSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  // The -1 makes a second close, such as the destructor's, do nothing.
  fd_ = -1;
}

Status UdpSocket::set_nonblocking(bool on) {
  int flags = ::fcntl(fd_, F_GETFL, 0);
  if (flags < 0) return sys_error("fcntl");
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(fd_, F_SETFL, flags) != 0) return sys_error("fcntl");
  return base::ok();
}

Status UdpSocket::set_receive_timeout(std::chrono::milliseconds t) {
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 µs. Zero means no time-out to the kernel, so a blocking receive
  // then waits without limit.
  tv.tv_sec = t.count() / 1000;
  tv.tv_usec = (t.count() % 1000) * 1000;
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return sys_error("setsockopt");
  return base::ok();
}

Result<Address> UdpSocket::local_address() const {
  sockaddr_in s{};
  socklen_t len = sizeof s;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len) != 0) return sys_error("getsockname");
  return from_sockaddr(s);
}

Status UdpSocket::connect(const Address& to) {
  auto sa = to_sockaddr(to);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return sys_error("connect");
  return base::ok();
}

Result<std::optional<std::pair<size_t, Address>>> UdpSocket::receive(std::span<uint8_t> buffer) {
  sockaddr_in s{};
  socklen_t len = sizeof s;
  // MSG_TRUNC makes the kernel return the datagram's full length even when it did not fit, which
  // the size test below relies on.
  ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&s), &len);
  if (n < 0) {
    // An interrupting signal also counts as nothing received, not as an error.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    return base::fail(std::strerror(errno));
  }
  // A datagram larger than the buffer is cut; nobody expects one, so it is dropped.
  if (size_t(n) > buffer.size()) return std::nullopt;
  return std::pair{size_t(n), from_sockaddr(s)};
}

Status UdpSocket::send_to(std::span<const uint8_t> bytes, const Address& to) {
  auto sa = to_sockaddr(to);
  if (::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
    return sys_error("sendto");
  return base::ok();
}

std::optional<Address> own_address(const Address& probe) {
  auto s = UdpSocket::bind("0.0.0.0", 0);
  if (!s || !s->connect(probe)) return std::nullopt;
  auto a = s->local_address();
  if (!a || a->ip[0] == 127) return std::nullopt;
  // The port belonged to the temporary socket, which closes on return.
  a->port = 0;
  return *a;
}

}  // namespace webrtc
