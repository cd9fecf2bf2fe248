#include "net/relay_writer.hpp"

#include <optional>
#include <utility>

namespace net {

void Notifier::notify() {
  std::vector<std::shared_ptr<std::function<void()>>> call;
  {
    std::lock_guard lk(mu_);
    ++seq_;
    std::erase_if(listeners_, [&](const std::weak_ptr<std::function<void()>>& w) {
      auto f = w.lock();
      if (f) call.push_back(std::move(f));
      return !f;
    });
  }
  cv_.notify_all();
  for (auto& f : call) (*f)();
}

void Notifier::listen(std::weak_ptr<std::function<void()>> f) {
  std::lock_guard lk(mu_);
  listeners_.push_back(std::move(f));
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

struct WriterTask::State : std::enable_shared_from_this<State> {
  net::WriteHalf w;
  OutQueueRx queue;
  Backlog backlog;
  std::shared_ptr<Notifier> notifier;
  std::atomic<bool> abort{false};
  std::mutex mu;  // guards the three below; `scheduled` also orders senders against the strand
  bool scheduled = false;  // a turn is posted or a write is under way
  bool done = false;
  std::optional<net::OutMsg> first;  // taken from the queue before the first turn
  std::condition_variable cv;
  bool holding = false;  // on the strand: the socket holds back what is written

  // From a sender's thread after its put (or when the last sender went).
  void wake();
  void wake_now() {
    {
      std::lock_guard lk(mu);
      if (scheduled || done) return;
      scheduled = true;
    }
    w.post([self = shared_from_this()] { self->turn(); });
  }

  // On the strand: the next message, or the end.
  void turn() {
    if (is_done()) return;
    if (abort.load()) {
      let_go();
      return finish();
    }
    base::RecvStatus rs = base::RecvStatus::Empty;
    std::optional<net::OutMsg> m;
    {
      // Under the lock: a put after this look finds `scheduled` false and posts a turn.
      std::lock_guard lk(mu);
      m = first ? std::exchange(first, std::nullopt) : queue.try_recv(&rs);
      if (!m && rs == base::RecvStatus::Empty) scheduled = false;
    }
    // Nothing more for now: the batch leaves (a put from now on posts a turn after this one).
    if (!m) let_go();
    if (!m && rs == base::RecvStatus::Empty) return;
    if (!m) return finish();  // every sender gone and all written
    const size_t more = queue.backlog();
    // Several waiting (a picture's damage and its video, say): one send and one TCP segment
    // for all of them instead of one each, which on loopback also runs the receiver's path
    // each time. The last of them carries the ones held back.
    if (more > 0 && !holding) {
      w.hold(true);
      holding = true;
    } else if (more == 0 && holding) {
      w.hold(false);
      holding = false;
    }
    if (backlog) backlog->store(1 + more);
    w.write_async(std::move(*m), [self = shared_from_this()](base::Status st) { self->written(st); });
  }

  void let_go() {
    if (holding) {
      w.hold(false);
      w.flush();
    }
    holding = false;
  }

  void written(const base::Status& st) {
    if (backlog) backlog->store(queue.backlog());
    if (!st) return finish();
    if (notifier) notifier->notify();
    turn();
  }

  bool is_done() {
    std::lock_guard lk(mu);
    return done;
  }

  void finish() {
    // Dropping the receiver makes later puts fail (and lets go of wake()).
    queue.close();
    {
      std::lock_guard lk(mu);
      done = true;
    }
    cv.notify_all();
  }
};

namespace {
thread_local int batch_depth = 0;
thread_local std::vector<std::weak_ptr<WriterTask::State>> batch_woken;
}  // namespace

void WriterTask::State::wake() {
  if (batch_depth == 0) return wake_now();
  auto self = weak_from_this();
  for (const auto& w : batch_woken)
    if (!w.owner_before(self) && !self.owner_before(w)) return;  // already noted
  batch_woken.push_back(std::move(self));
}

WriteBatch::WriteBatch() { ++batch_depth; }

WriteBatch::~WriteBatch() {
  if (--batch_depth > 0) return;
  auto woken = std::exchange(batch_woken, {});
  for (auto& w : woken)
    if (auto s = w.lock()) s->wake_now();
}

WriterTask::WriterTask(net::WriteHalf w, OutQueueRx queue, Backlog backlog, std::shared_ptr<Notifier> notifier)
    : st_(std::make_shared<State>()) {
  st_->w = std::move(w);
  st_->queue = std::move(queue);
  st_->backlog = std::move(backlog);
  st_->notifier = std::move(notifier);
  if (!st_->w) {
    st_->finish();
    return;
  }
  // Weak: the queue's hook must not keep the writer alive after its end.
  st_->queue.on_ready([weak = std::weak_ptr<State>(st_)] {
    if (auto s = weak.lock()) s->wake();
  });
  // An empty queue posts nothing, so that a later put's turn comes after whatever the
  // connection was told in between (a shutdown, say).
  base::RecvStatus rs = base::RecvStatus::Empty;
  bool queued = false;
  {
    std::lock_guard lk(st_->mu);  // a put's turn may run already
    st_->first = st_->queue.try_recv(&rs);
    queued = st_->first.has_value();
  }
  if (queued) st_->wake();
  else if (rs == base::RecvStatus::Closed) st_->finish();
}

WriterTask::~WriterTask() {
  if (st_ && !finished()) {
    abort();
    // A write stuck on a dead line is left to end by itself.
    (void)join_for(std::chrono::milliseconds(500));
  }
}

bool WriterTask::join_for(std::chrono::nanoseconds timeout) {
  if (!st_) return true;
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, timeout, [&] { return st_->done; });
}

void WriterTask::abort() {
  if (!st_) return;
  st_->abort.store(true);
  // An idle writer has no turn coming: this one notices the abort.
  st_->w.post([s = st_] { s->turn(); });
}

bool WriterTask::finished() const { return !st_ || st_->is_done(); }

}  // namespace net
