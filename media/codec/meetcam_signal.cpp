/*
 * Counts stored pictures and wakes the threads waiting for the next one. A consumer reads
 * frame_count, looks for a picture, then passes that count to wait_frame; a picture stored in
 * between has changed the counter, so the wait returns at once.
 */
#include "media/codec/meetcam_signal.hpp"

#include <condition_variable>
#include <mutex>

namespace meetcam {
namespace {

struct FrameSignal {
  std::mutex lock;
  uint64_t counter = 0;
  std::condition_variable changed;
};

FrameSignal& frame_signal() {
  static FrameSignal s;
  return s;
}

}  // namespace

void signal_frame() {
  auto& s = frame_signal();
  {
    std::lock_guard lk(s.lock);
    ++s.counter;
  }
  // Notified after unlocking, so woken threads find the lock free.
  s.changed.notify_all();
}

uint64_t frame_count() {
  auto& s = frame_signal();
  std::lock_guard lk(s.lock);
  return s.counter;
}

void wait_frame(uint64_t seen, std::chrono::nanoseconds limit) {
  using namespace std::chrono;
  auto& s = frame_signal();
  std::unique_lock lk(s.lock);
  const auto start = steady_clock::now();
  while (s.counter == seen) {
    auto elapsed = std::max(steady_clock::now() - start, steady_clock::duration::zero());
    if (elapsed >= seconds(1) || elapsed > limit) break;
    // Rounded up to whole milliseconds: 1.2 ms left waits 2 ms.
    auto rest = ceil<milliseconds>(limit - elapsed);
    // A wait of exactly zero still looks once more at the counter below.
    s.changed.wait_for(lk, rest);
    if (rest.count() == 0) break;
  }
}

}  // namespace meetcam
