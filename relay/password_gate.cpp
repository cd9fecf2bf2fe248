/*
 * Runs password checks on low-priority threads and keeps count of failures and running checks.
 * check() asks both failure locks, takes an in-flight slot and hands the hashing to off_loop_; the
 * result returns through on_loop_, where the slot is freed and a wrong try noted. Locks and
 * in-flight counts are thus used on the calling thread only and need no mutex. The gate must
 * outlive the jobs it has queued, as they hold its pointer.
 */
#include "relay/password_gate.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "base/thread.hpp"
#include "relay/meet_table.hpp"

namespace relay {

WorkerPool::WorkerPool(std::size_t threads, std::size_t max_queued) : max_queued_(max_queued) {
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i)
    threads_.emplace_back([this] {
      base::set_current_thread_name("relay-hash");
      // Below the event loop: under a flood of checks the loop still gets the CPU first.
      (void)setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
      work();
    });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool WorkerPool::try_post(std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    if (stop_ || jobs_.size() >= max_queued_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return stop_ || !jobs_.empty(); });
      // Tested before the queue, so jobs still waiting at shutdown are dropped; the destructor
      // waits just for those already running.
      if (stop_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs without the mutex, so other threads can take and post jobs meanwhile.
    job();
  }
}

PasswordGate::PasswordGate(std::shared_ptr<base::Clock> clock, Runner off_loop, Poster on_loop,
                           PasswordGateLimits limits)
    : off_loop_(std::move(off_loop)),
      on_loop_(std::move(on_loop)),
      limits_(limits),
      addresses_(clock, limits.per_address),
      meetings_(clock, limits.per_meeting) {}

void PasswordGate::check(const std::string& address, const std::string& meeting, std::string hash,
                         std::string password, std::function<void(PasswordVerdict)> done,
                         const std::string& creator) {
  // The creator's account stands in for both the address and the meeting.
  std::string a = creator.empty() ? "r:" + address : "u:" + creator, m = creator.empty() ? "m:" + meeting : a;
  auto wait = std::max(addresses_.locked_for(a), meetings_.locked_for(m));
  if (wait.count() > 0) return done({false, wait});
  auto& flying = in_flight_[a];
  if (flying >= limits_.in_flight_per_address) return done({false, limits_.busy_retry});
  ++flying;
  auto release = [this, a] {
    // Erasing at zero keeps the map down to clients with a check running.
    if (auto it = in_flight_.find(a); it != in_flight_.end() && --it->second == 0) in_flight_.erase(it);
  };
  auto finish = [this, a, m, done, release](bool right) {
    release();
    if (!right) {
      addresses_.note_failure(a);
      meetings_.note_failure(m);
    }
    done({right, std::chrono::seconds(0)});
  };
  bool queued = off_loop_([this, hash = std::move(hash), password = std::move(password), finish]() mutable {
    bool right = check_meeting_password(hash, password);
    on_loop_([finish, right] { finish(right); });
  });
  if (!queued) {
    // Nothing was checked, so the slot is given back and no failure is noted.
    release();
    done({false, limits_.busy_retry});
  }
}

}  // namespace relay
