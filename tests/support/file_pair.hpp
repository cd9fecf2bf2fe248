// Two FileTransfers joined by an in-memory channel: each side runs its own
// message loop thread, which is the only caller of its FileTransfers.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/host_state.hpp"
#include "app/xfer.hpp"

namespace testsupport {

class Loop {
 public:
  Loop() : t_([this] { run(); }) {}
  ~Loop() { stop(); }
  void post(std::function<void()> f) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(std::move(f));
    }
    cv_.notify_one();
  }
  // Runs `f` on the loop and waits for it.
  void call(std::function<void()> f) {
    std::mutex m;
    std::condition_variable c;
    bool done = false;
    post([&] {
      f();
      std::lock_guard lk(m);
      done = true;
      c.notify_one();
    });
    std::unique_lock lk(m);
    c.wait(lk, [&] { return done; });
  }
  void stop() {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_one();
    if (t_.joinable()) t_.join();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stopped_ || !q_.empty(); });
        if (q_.empty()) return;
        f = std::move(q_.front());
        q_.pop_front();
      }
      f();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool stopped_ = false;
  std::thread t_;
};

inline std::shared_ptr<app_core::HostState> state_with_folder(const std::filesystem::path& folder) {
  app_core::HostStateInit init;
  init.download_dir = folder;
  return app_core::make_host_state(init);
}

// One side: its shared state, its loop and its FileTransfers.
struct Side {
  std::shared_ptr<app_core::HostState> shared;
  Loop loop;
  std::unique_ptr<xfer::FileTransfers> ft;
  ~Side() {
    loop.call([&] { ft.reset(); });
    loop.stop();
  }
};

// A and B: what one side sends is shown to `tap` (when set) and goes into the
// other's loop unless the tap returns false.
struct FilePair {
  Side a, b;
  std::function<bool(bool from_a, const proto::Msg&)> tap;
  std::mutex tap_mu;
  FilePair(const std::filesystem::path& folder_a, const std::filesystem::path& folder_b,
           std::shared_ptr<base::Clock> clock = base::system_clock()) {
    a.shared = state_with_folder(folder_a);
    b.shared = state_with_folder(folder_b);
    a.ft = std::make_unique<xfer::FileTransfers>(a.shared, [this](proto::Msg m) { deliver(true, std::move(m)); }, clock);
    b.ft = std::make_unique<xfer::FileTransfers>(b.shared, [this](proto::Msg m) { deliver(false, std::move(m)); }, clock);
  }
  ~FilePair() {
    a.loop.call([&] { a.ft.reset(); });
    b.loop.call([&] { b.ft.reset(); });
  }
  void deliver(bool from_a, proto::Msg m) {
    {
      std::lock_guard lk(tap_mu);
      if (tap && !tap(from_a, m)) return;
    }
    Side& to = from_a ? b : a;
    to.loop.post([&to, m = std::move(m)] {
      if (to.ft) to.ft->handle_message(m);
    });
  }
};

}  // namespace testsupport
