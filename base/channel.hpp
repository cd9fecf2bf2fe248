// Unbounded multi-producer, single-consumer channel.
// The receiver sees the channel closed once every sender is gone and the queue
// is empty; a send fails once the receiver is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace base {

enum class RecvStatus { Value, Empty, Timeout, Closed };

namespace impl {
template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  size_t senders = 0;
  bool receiver_alive = true;
  std::function<void()> on_ready;  // called by senders, outside the lock
};
}  // namespace impl

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<impl::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { detach(); }

  // False when the receiver is gone (the value is dropped).
  bool send(T value) const {
    if (!s_) return false;
    std::function<void()> ready;
    {
      std::lock_guard lk(s_->mu);
      if (!s_->receiver_alive) return false;
      s_->queue.push_back(std::move(value));
      ready = s_->on_ready;
    }
    s_->cv.notify_one();
    if (ready) ready();
    return true;
  }
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mu);
    return !s_->receiver_alive;
  }
  // Number of values waiting in the channel.
  size_t backlog() const {
    if (!s_) return 0;
    std::lock_guard lk(s_->mu);
    return s_->queue.size();
  }
  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    ++s_->senders;
  }
  void detach() {
    if (!s_) return;
    bool last;
    std::function<void()> ready;
    {
      std::lock_guard lk(s_->mu);
      last = --s_->senders == 0;
      if (last) ready = s_->on_ready;
    }
    if (last) s_->cv.notify_all();
    if (ready) ready();
    s_.reset();
  }
  std::shared_ptr<impl::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<impl::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Blocks until a value arrives; none once the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return pop_locked();
  }

  // Waits at most `timeout`; `status` tells why nothing came.
  std::optional<T> recv_timeout(std::chrono::nanoseconds timeout, RecvStatus* status = nullptr) {
    std::unique_lock lk(s_->mu);
    bool ready = s_->cv.wait_for(lk, timeout, [&] { return !s_->queue.empty() || s_->senders == 0; });
    if (!ready) {
      if (status) *status = RecvStatus::Timeout;
      return std::nullopt;
    }
    auto v = pop_locked();
    if (status) *status = v ? RecvStatus::Value : RecvStatus::Closed;
    return v;
  }

  // Never blocks.
  std::optional<T> try_recv(RecvStatus* status = nullptr) {
    std::lock_guard lk(s_->mu);
    auto v = pop_locked();
    if (status) *status = v ? RecvStatus::Value : (s_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty);
    return v;
  }

  size_t backlog() const {
    std::lock_guard lk(s_->mu);
    return s_->queue.size();
  }

  // Called on the sender's thread after each send and when the last sender goes,
  // for a receiver that waits elsewhere than in recv (an event loop). Must not block.
  void on_ready(std::function<void()> f) {
    std::lock_guard lk(s_->mu);
    s_->on_ready = std::move(f);
  }

  // A new sender of this channel (e.g. to hand out after all others closed).
  Sender<T> sender() const { return Sender<T>(s_); }

  void close() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    s_->receiver_alive = false;
    s_->queue.clear();
    s_->on_ready = nullptr;
  }

 private:
  std::optional<T> pop_locked() {
    if (s_->queue.empty()) return std::nullopt;
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    return v;
  }
  std::shared_ptr<impl::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<impl::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace base
