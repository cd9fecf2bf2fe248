// Meeting password checks for the API and the /ws rooms. Argon2id costs tens of
// milliseconds and 19 MiB, so the checks run on a small pool beside the event loop,
// never on it; failed tries lock an address and a meeting for a while, and a client
// with too many checks in flight is turned away at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "relay/failure_lock.hpp"

namespace relay {

// A few threads of low priority for CPU-heavy jobs, with a bounded queue.
class WorkerPool {
 public:
  WorkerPool(std::size_t threads, std::size_t max_queued);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // False when the queue is full; the job is not run then.
  bool try_post(std::function<void()> job);

 private:
  void work();
  std::size_t max_queued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

struct PasswordGateLimits {
  FailureLimits per_address{10, std::chrono::seconds(10 * 60)};
  FailureLimits per_meeting{50, std::chrono::seconds(10 * 60)};
  // Room for the participants of a meeting behind one address (an office, a NAT) and
  // their list polls, not for one client to fill the pool.
  std::size_t in_flight_per_address = 8;
  std::chrono::seconds busy_retry{1};  // Retry-After when turned away for load
};

struct PasswordVerdict {
  bool right = false;
  std::chrono::seconds retry_after{0};  // non-zero: not checked, the client is limited
};

// Where CPU-heavy checks run: `off_loop` queues a job beside the event loop (false: no
// room for it), `on_loop` brings its result back. Empty: both run inline (tools, tests).
struct HashWorkers {
  std::function<bool(std::function<void()>)> off_loop;
  std::function<void(std::function<void()>)> on_loop;
};

// Runs `work` off the loop and `done` with its result on it; false when there was no room.
template <class T>
bool run_off_loop(const HashWorkers& w, std::function<T()> work, std::function<void(T)> done) {
  if (!w.off_loop) {
    done(work());
    return true;
  }
  return w.off_loop([work = std::move(work), done = std::move(done), on = w.on_loop]() mutable {
    on([done = std::move(done), v = work()]() mutable { done(std::move(v)); });
  });
}

class PasswordGate {
 public:
  // `off_loop` runs a job elsewhere (false: no room for it); `on_loop` brings the answer
  // back to the thread that calls check().
  using Runner = std::function<bool(std::function<void()>)>;
  using Poster = std::function<void(std::function<void()>)>;
  PasswordGate(std::shared_ptr<base::Clock> clock, Runner off_loop, Poster on_loop, PasswordGateLimits limits = {});

  // `done` gets the verdict on the calling thread, possibly before check() returns.
  // `creator`: the account of a caller whose token shows they made the meeting; their
  // tries count against that account alone, so wrong tries by others never lock them out.
  void check(const std::string& address, const std::string& meeting, std::string hash, std::string password,
             std::function<void(PasswordVerdict)> done, const std::string& creator = {});

 private:
  Runner off_loop_;
  Poster on_loop_;
  PasswordGateLimits limits_;
  FailureLock addresses_, meetings_;
  std::map<std::string, std::size_t> in_flight_;
};

}  // namespace relay
