// The picture watchdog as a running task: a tick at once, then every period, on a
// thread of its own ("picture-watch"), until stopped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "app/host_state.hpp"
#include "base/clock.hpp"
#include "viewer/session/picture_watch.hpp"

namespace viewer {

// One tick against the shared state at `now_ms` (clock milliseconds): classifies,
// publishes the picture state, logs changes and sends this tick's request.
void watch_once(app_core::HostState& shared, WatchTask& task, bool keyframe_wait, uint64_t now_ms);

class PictureWatchTask {
 public:
  // `keyframe_wait` reports whether the picture decoder waits for a key frame.
  PictureWatchTask(std::shared_ptr<app_core::HostState> shared, std::shared_ptr<base::Clock> clock,
                   std::function<bool()> keyframe_wait,
                   std::chrono::milliseconds period = std::chrono::milliseconds(250));
  ~PictureWatchTask();  // stops and joins
  PictureWatchTask(const PictureWatchTask&) = delete;
  PictureWatchTask& operator=(const PictureWatchTask&) = delete;

  void stop();

 private:
  struct Wake {
    std::mutex mu;
    std::condition_variable_any cv;
  };
  std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
  std::jthread thread_;
};

// Starts the watchdog of a session; it runs until the returned task is dropped.
std::unique_ptr<PictureWatchTask> watch_picture(std::shared_ptr<app_core::HostState> shared,
                                                std::shared_ptr<base::Clock> clock,
                                                std::function<bool()> keyframe_wait,
                                                std::chrono::milliseconds period = std::chrono::milliseconds(250));

}  // namespace viewer
