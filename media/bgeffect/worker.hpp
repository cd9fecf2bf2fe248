// The background-effect worker: takes camera pictures from a feed or single
// requests, composes the person over a blurred or replaced background, and
// publishes the newest composed picture for the camera pipeline and the screens.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "media/bgeffect/gpu.hpp"
#include "media/bgeffect/settings.hpp"
#include "media/bgeffect/wake.hpp"
#include "media/codec/meetcam_picture.hpp"

namespace bgeffect {

struct FrameRequest {
  std::vector<uint8_t> data;
  std::chrono::steady_clock::time_point captured;
  uint32_t width = 0, height = 0;
};

struct EffectOutput {
  std::vector<uint8_t> nv12;
  std::vector<uint8_t> rgba;
  std::chrono::steady_clock::time_point captured;
  uint32_t width = 0, height = 0;
};

// The camera pipeline's slot of the newest camera picture, registered as the worker's feed.
using FeedSlot = meetcam::PictureSlot;

class Worker {
 public:
  ~Worker();

  std::string status_text() const;
  void set_status(std::string text);

  void register_feed(std::shared_ptr<FeedSlot> feed);
  std::shared_ptr<FeedSlot> feed() const;

  void set_request(FrameRequest r);
  std::optional<FrameRequest> take_request();
  uint64_t request_count() const { return requests_.load(); }

  // The newest output, taken out of the slot.
  std::optional<EffectOutput> take_output();
  // The newest composed picture, kept after it was taken: what the camera
  // pipeline sends when a result is late, so the hidden background never leaves.
  std::optional<EffectOutput> newest_output() const;
  uint64_t output_generation() const;
  // Until the generation differs from `seen`, the stop flag is set, or `limit` passed.
  void wait_output(uint64_t seen, std::chrono::milliseconds limit);
  void publish(EffectOutput o);

  void request_stop();
  bool stopping() const { return stop.load(); }

  WakeCounter wake;         // requests, feeds, stop
  WakeCounter output_wake;  // outputs, stop
  std::atomic<uint32_t> compose_cost_tenths{0};
  std::atomic<bool> stop{false}, busy{false}, lowered{false};

  std::jthread thread;  // joined on destruction

 private:
  mutable std::mutex status_mu_, feed_mu_, output_mu_, generation_mu_, request_mu_;
  std::string status_;
  std::shared_ptr<FeedSlot> feed_;
  std::optional<EffectOutput> output_, newest_;
  uint64_t generation_ = 0;
  std::optional<FrameRequest> request_;
  std::atomic<uint64_t> requests_{0};
};

// What the worker asks of the rest of the program; tests replace any of it.
struct WorkerEnv {
  std::shared_ptr<base::Clock> clock;
  gpu::GpuFactory gpu;
  std::function<BgModelChoice()> model_choice;
  std::function<BgProcessor()> processor_choice;
  ServerModelSource server_model;
  AppModelSource app_model;
  std::function<std::string(bool landscape)> model_identity;
  std::function<Tuning(bool landscape)> tuning;
  // The global camera frame counter and its wait.
  std::function<uint64_t()> frame_count;
  std::function<void(uint64_t, std::chrono::nanoseconds)> wait_frame;
  std::function<void(std::string_view)> log;
};
WorkerEnv default_env();

void worker_main(Worker& w, WorkerEnv env);
// Starts a worker with the product's environment; replaceable for tests.
std::shared_ptr<Worker> start_worker();
std::shared_ptr<Worker> start_worker(WorkerEnv env);
void set_worker_starter(std::function<std::shared_ptr<Worker>()> starter);

struct EffectHolder {
  std::mutex mu;
  std::shared_ptr<Worker> worker;
};

// Asks the registered user interface to repaint soon; nothing without one.
void request_repaint();
void register_repaint(std::function<void()> repaint);

}  // namespace bgeffect
