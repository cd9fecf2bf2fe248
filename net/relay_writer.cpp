#include "net/relay_writer.hpp"

#include "base/thread.hpp"

namespace hostside {

void Notifier::notify() {
  {
    std::lock_guard lk(mu_);
    ++seq_;
  }
  cv_.notify_all();
}

uint64_t Notifier::seq() const {
  std::lock_guard lk(mu_);
  return seq_;
}

bool Notifier::wait_for(uint64_t seen, std::chrono::nanoseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return seq_ != seen; });
}

void relay_writer(net::WriteHalf w, OutQueueRx queue, Backlog backlog, std::shared_ptr<Notifier> notifier,
                  std::shared_ptr<std::atomic<bool>> abort) {
  for (;;) {
    base::RecvStatus st;
    // A short wait so an abort is noticed even while the queue stays empty.
    auto m = queue.recv_timeout(std::chrono::milliseconds(100), &st);
    if (abort && abort->load()) break;
    if (st == base::RecvStatus::Timeout) continue;
    if (!m) break;  // closed and drained
    if (backlog) backlog->store(1 + queue.backlog());
    if (!w.write(*m)) break;
    if (backlog) backlog->store(queue.backlog());
    if (notifier) notifier->notify();
  }
  // Dropping the receiver makes later puts fail.
  queue.close();
}

struct WriterTask::State {
  std::atomic<bool> done{false};
  std::mutex mu;
  std::condition_variable cv;
};

WriterTask::WriterTask(net::WriteHalf w, OutQueueRx queue, Backlog backlog, std::shared_ptr<Notifier> notifier)
    : st_(std::make_shared<State>()), abort_(std::make_shared<std::atomic<bool>>(false)) {
  thread_ = base::spawn_named(
      "relay-writer", [w = std::move(w), q = std::move(queue), backlog = std::move(backlog),
                       notifier = std::move(notifier), st = st_, abort = abort_]() mutable {
        relay_writer(std::move(w), std::move(q), std::move(backlog), std::move(notifier), abort);
        {
          std::lock_guard lk(st->mu);
          st->done = true;
        }
        st->cv.notify_all();
      });
}

WriterTask::~WriterTask() {
  if (thread_.joinable()) {
    abort();
    // A write stuck on a dead line is left to end by itself.
    if (!join_for(std::chrono::milliseconds(500)) && thread_.joinable()) thread_.detach();
  }
}

bool WriterTask::join_for(std::chrono::nanoseconds timeout) {
  if (!st_) return true;
  std::unique_lock lk(st_->mu);
  bool done = st_->cv.wait_for(lk, timeout, [&] { return st_->done.load(); });
  lk.unlock();
  if (done && thread_.joinable()) thread_.join();
  return done;
}

void WriterTask::abort() {
  if (abort_) abort_->store(true);
}

bool WriterTask::finished() const { return !st_ || st_->done.load(); }

}  // namespace hostside
