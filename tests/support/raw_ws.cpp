/*
 * Speaks the client side of WebSocket framing straight on a connected socket, with non-blocking
 * calls and Asio readiness waits. Outgoing frames are masked, appended to one pending buffer and
 * written until the kernel takes no more; a write wait then resumes the work. Incoming bytes land
 * with their arrival stamp in a growing buffer, from which whole frames are taken and binary
 * messages handed to the callback. A socket error, a close frame or a bad frame sets one shared
 * dead flag. The wait handlers hold a bare pointer to the object, so it must outlive them.
 */
#include "tests/support/raw_ws.hpp"

#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

namespace {

constexpr int kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10;

}  // namespace

int64_t wall_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Setting the low bit keeps the mask state from starting at zero, a value xorshift can never
// leave.
RawWs::RawWs(boost::asio::ip::tcp::socket& sock, std::size_t max_message)
    : sock_(sock), fd_(sock.native_handle()), max_message_(max_message), in_(64 * 1024),
      mask_state_(uint32_t(uintptr_t(this)) | 1u) {
  int on = 1;
  setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

// True means the message was queued or written, not that it reached the peer.
bool RawWs::send_binary(std::string_view data) {
  if (dead_) return false;
  send_frame(kBinary, data);
  return !dead_;
}

void RawWs::send_frame(int opcode, std::string_view payload) {
  std::string f;
  f.reserve(payload.size() + 14);
  f.push_back(char(0x80 | opcode));
  const std::size_t n = payload.size();
  // Up to 125 bytes the length sits in the second byte. A 300 byte payload gets the marker 126,
  // then 0x01 0x2c, high byte first.
  if (n < 126) {
    f.push_back(char(0x80 | n));
  } else if (n <= 0xffff) {
    f.push_back(char(0x80 | 126));
    f.push_back(char(n >> 8));
    f.push_back(char(n));
  } else {
    f.push_back(char(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(char(uint64_t(n) >> (8 * i)));
  }
  // xorshift: the relay needs a mask, not an unguessable one.
  mask_state_ ^= mask_state_ << 13, mask_state_ ^= mask_state_ >> 17, mask_state_ ^= mask_state_ << 5;
  char mask[4];
  std::memcpy(mask, &mask_state_, 4);
  f.append(mask, 4);
  for (std::size_t i = 0; i < n; ++i) f.push_back(char(payload[i] ^ mask[i % 4]));
  out_ += f;
  // With a write wait pending, its handler will send this frame too; flushing here could start a
  // second wait.
  if (!waiting_write_) flush();
}

void RawWs::flush() {
  while (!out_.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the process.
    ssize_t k = ::send(fd_, out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (k > 0) {
      out_.erase(0, std::size_t(k));
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waiting_write_ = true;
      sock_.async_wait(boost::asio::ip::tcp::socket::wait_write, [this](boost::system::error_code ec) {
        waiting_write_ = false;
        if (ec) dead_ = true;
        else flush();
      });
      return;
    }
    dead_ = true;
    return;
  }
}

void RawWs::start(OnMessage on_message) {
  on_message_ = std::move(on_message);
  read_ready();
}

void RawWs::wait_readable() {
  sock_.async_wait(boost::asio::ip::tcp::socket::wait_read, [this](boost::system::error_code ec) {
    if (ec) {
      dead_ = true;
      return;
    }
    read_ready();
  });
}

void RawWs::read_ready() {
  for (;;) {
    // A full buffer would give recvmsg a length of 0, and its result of 0 would look like the peer
    // closing.
    if (have_ == in_.size()) in_.resize(in_.size() * 2);
    iovec iov{in_.data() + have_, in_.size() - have_};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t k = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return wait_readable();
    if (k <= 0) {
      dead_ = true;
      return;
    }
    // Stands in when the read brings no kernel stamp.
    arrival_ns_ = wall_ns();
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        arrival_ns_ = int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
      }
    have_ += std::size_t(k);
    if (!parse()) {
      dead_ = true;
      return;
    }
  }
}

// Takes every whole frame from the buffer; false on a frame a server may not send.
bool RawWs::parse() {
  std::size_t at = 0;
  for (;;) {
    const std::size_t left = have_ - at;
    if (left < 2) break;
    const auto* p = reinterpret_cast<const unsigned char*>(in_.data() + at);
    const bool fin = p[0] & 0x80;
    const int op = p[0] & 0x0f;
    if (p[1] & 0x80) return false;  // servers do not mask
    uint64_t n = p[1] & 0x7f;
    std::size_t head = 2;
    if (n == 126) {
      if (left < 4) break;
      n = (uint64_t(p[2]) << 8) | p[3];
      head = 4;
    } else if (n == 127) {
      if (left < 10) break;
      n = 0;
      for (int i = 0; i < 8; ++i) n = (n << 8) | p[2 + i];
      head = 10;
    }
    // Checked before head + n is computed: a 64-bit length off the wire could overflow the sum or
    // ask for a huge buffer.
    if (n > max_message_) return false;
    if (left < head + n) {
      // The rest of this frame is still on its way: room for all of it.
      if (head + n > in_.size()) in_.resize(head + std::size_t(n));
      break;
    }
    // A view into in_, valid during the callback; a receiver that keeps the data must copy it.
    std::string_view payload(in_.data() + at + head, std::size_t(n));
    at += head + std::size_t(n);
    switch (op) {
      case kText:
      case kBinary:
        if (fin) {
          if (op == kBinary && on_message_) on_message_(payload, arrival_ns_);
        } else {
          // Text fragments are collected too; the remembered opcode decides at the last fragment
          // whether the message is delivered.
          partial_.assign(payload);
          partial_op_ = op;
        }
        break;
      case kContinuation:
        partial_ += payload;
        if (partial_.size() > max_message_) return false;
        if (fin && partial_op_ == kBinary && on_message_) on_message_(partial_, arrival_ns_);
        if (fin) partial_.clear();
        break;
      case kPing:
        send_frame(kPong, payload);
        break;
      case kPong:
        break;
      case kClose:
        return false;
      default:
        return false;
    }
  }
  // Moves the unfinished frame to the front, where the next call starts parsing; source and target
  // may overlap.
  std::memmove(in_.data(), in_.data() + at, have_ - at);
  have_ -= at;
  return true;
}

}  // namespace testsupport
