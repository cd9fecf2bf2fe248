// The relay's STUN responder (RFC 5389 Binding over UDP, IPv4): answers each
// Binding Request with the address and port it came from.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace relay {

// The answer to one datagram from `ip:port`; none for anything that is not a Binding Request.
std::optional<std::vector<uint8_t>> stun_answer(std::span<const uint8_t> datagram, const std::array<uint8_t, 4>& ip,
                                                uint16_t port);

// Runs on its own thread until destroyed.
class StunServer {
 public:
  // `listen` is "a.b.c.d:port" (port 0 picks a free one).
  static Result<std::unique_ptr<StunServer>> start(const std::string& listen);
  ~StunServer();
  uint16_t port() const;
  uint64_t answered() const;
  uint64_t dropped() const;

 private:
  struct Impl;
  explicit StunServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace relay
