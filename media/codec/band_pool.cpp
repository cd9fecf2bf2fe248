/*
 * Spreads a picture's bands over the caller and a pool of threads created on first need. run()
 * queues one shared Job once per wanted helper and then claims bands itself. Everyone draws
 * indices from the same atomic counter, so each band runs once and busy helpers merely leave more
 * to the caller. Whoever finishes the last band wakes the caller.
 */
#include "media/codec/band_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread.hpp"

namespace bandpool {
namespace {

struct Job {
  // Borrowed from run()'s caller. A helper may reach the job after run() has returned, but then
  // draws no index below count and leaves the pointer alone.
  const std::function<void(unsigned)>* band = nullptr;
  unsigned count = 0;
  std::atomic<unsigned> next{0}, done{0};
  std::mutex m;
  std::condition_variable cv;

  // Claims and runs bands until none is left.
  void work() {
    for (unsigned i; (i = next.fetch_add(1)) < count;) {
      (*band)(i);
      if (done.fetch_add(1) + 1 == count) {
        // Without the lock the notification could fall between the caller's check of done and its
        // going to sleep.
        std::lock_guard lock(m);
        cv.notify_all();
      }
    }
  }
};

class Pool {
 public:
  static constexpr unsigned kThreads = 7;

  Pool() {
    // One processor is left for the caller: 4 give 3 threads, 16 give 7, 1 gives none.
    const unsigned n = std::min(kThreads, std::max(1u, std::thread::hardware_concurrency()) - 1);
    for (unsigned i = 0; i < n; ++i)
      threads_.push_back(base::spawn_named("nv12-band", [this](std::stop_token st) { loop(st); }));
  }
  ~Pool() {
    for (auto& t : threads_) t.request_stop();
    {
      std::lock_guard lock(m_);
      cv_.notify_all();
    }
    threads_.clear();  // joins
  }

  unsigned size() const { return static_cast<unsigned>(threads_.size()); }

  void offer(const std::shared_ptr<Job>& job, unsigned helpers) {
    std::lock_guard lock(m_);
    for (unsigned i = 0; i < helpers; ++i) queue_.push_back(job);
    cv_.notify_all();
  }

 private:
  void loop(std::stop_token st) {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return st.stop_requested() || !queue_.empty(); });
        if (st.stop_requested()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job->work();  // a job already finished by others has no band left
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::vector<std::jthread> threads_;
};

Pool& pool() {
  static Pool p;
  return p;
}

}  // namespace

void run(unsigned bands, unsigned helpers, const std::function<void(unsigned)>& band) {
  if (bands == 0) return;
  auto job = std::make_shared<Job>();
  job->band = &band;
  job->count = bands;
  helpers = std::min(helpers, bands - 1);
  if (helpers > 0) {
    Pool& p = pool();
    helpers = std::min(helpers, p.size());
    if (helpers > 0) p.offer(job, helpers);
  }
  job->work();
  std::unique_lock lock(job->m);
  job->cv.wait(lock, [&] { return job->done.load() == job->count; });
}

}  // namespace bandpool
