/*
 * Wraps a Linux eventfd, whose kernel counter makes the descriptor readable while it is above
 * zero.
 */
#include "base/wake_fd.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace base {

// Non-blocking, so drain() without a pending wake returns at once.
WakeFd::WakeFd() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeFd::~WakeFd() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeFd::wake() {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

void WakeFd::drain() {
  if (fd_ < 0) return;
  // One read takes the whole count and resets it, so several wakes merge into one.
  uint64_t count = 0;
  [[maybe_unused]] auto n = ::read(fd_, &count, sizeof count);
}

}  // namespace base
