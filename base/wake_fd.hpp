// A descriptor that reads as ready once woken: lets a thread that waits in poll() on
// other descriptors (an X connection, say) be woken by another thread as well.
#pragma once

namespace base {

class WakeFd {
 public:
  WakeFd();
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  // -1 when none could be made: a waiter then only wakes for its other descriptors.
  int fd() const { return fd_; }
  void wake();
  // Makes it read as not ready again (the waiter, after it woke).
  void drain();

 private:
  int fd_ = -1;
};

}  // namespace base
