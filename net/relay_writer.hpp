// The single writer of a relay connection (the host's and the viewer's): drains the outgoing
// queue in order and keeps the backlog counter and the notifier current.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/channel.hpp"
#include "net/relay_link.hpp"

namespace net {

using OutQueue = base::Sender<net::OutMsg>;
using OutQueueRx = base::Receiver<net::OutMsg>;
using Backlog = std::shared_ptr<std::atomic<uint64_t>>;

// Signalled after every written message; wakes every waiter.
class Notifier {
 public:
  void notify();
  // Counter of signals so far; pass it to wait_for to wait for the next one.
  uint64_t seq() const;
  // True when a signal came after `seen` within the time.
  bool wait_for(uint64_t seen, std::chrono::nanoseconds timeout);
  // Also calls `f` after each signal (on the signalling thread, outside the lock) while
  // the caller keeps `f` alive. Must not block.
  void listen(std::weak_ptr<std::function<void()>> f);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t seq_ = 0;
  std::vector<std::weak_ptr<std::function<void()>>> listeners_;
};

// Runs until the queue is closed and drained, a write fails or `abort` is set.
// Sends no Close of its own.
void relay_writer(net::WriteHalf w, OutQueueRx queue, Backlog backlog, std::shared_ptr<Notifier> notifier,
                  std::shared_ptr<std::atomic<bool>> abort = nullptr);

// While one lives, the puts of its thread do not wake the strand writers below; they
// are woken when the last one on the thread ends. So messages put one after another (a
// picture's damage and its video) are found together and leave as one batch. Scopes must
// not wait for a writer.
class WriteBatch {
 public:
  WriteBatch();
  ~WriteBatch();
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;
};

// The same writer driven by the connection's own strand instead of a thread: each
// message is written from there and the next one taken when it is on the wire, so a
// message costs one hand-off (sender to runtime) and a blocked write holds no thread.
class WriterTask {
 public:
  WriterTask() = default;
  WriterTask(net::WriteHalf w, OutQueueRx queue, Backlog backlog, std::shared_ptr<Notifier> notifier);
  WriterTask(WriterTask&&) noexcept = default;
  WriterTask& operator=(WriterTask&&) noexcept = default;
  ~WriterTask();  // aborts and waits a little for the end

  // Waits at most `timeout` for the writer to finish; true when it did.
  bool join_for(std::chrono::nanoseconds timeout);
  // Stops the writer without writing what is still queued (a write under way ends first).
  void abort();
  bool finished() const;

  struct State;  // internal (WriteBatch keeps the ones it holds back)

 private:
  std::shared_ptr<State> st_;
};

}  // namespace net
