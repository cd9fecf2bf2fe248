// The background-effect worker's shared fields, as the camera pipeline sees
// them, and the holder that keeps one worker for all users of the effect.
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

#include "media/codec/meetcam_picture.hpp"

namespace bgeffect {

struct WorkerOutput {
  std::vector<uint8_t> nv12;
  std::optional<std::vector<uint8_t>> rgba;  // the same picture, when the worker made it anyway
  std::chrono::steady_clock::time_point captured;  // of the camera picture it came from
  uint32_t width = 0, height = 0;
};

class Worker {
 public:
  ~Worker();

  std::string status_text() const;
  void set_error(std::string text);

  // Camera source: replaced by the pipeline, which then wakes the worker.
  std::mutex source_mu;
  std::shared_ptr<meetcam::PictureSlot> source;
  std::condition_variable source_wake;

  // Output slot, output counter and stopped flag, under one lock.
  mutable std::mutex output_mu;
  std::condition_variable output_changed;
  std::optional<WorkerOutput> output;
  uint64_t outputs = 0;
  bool stopped = false;
  std::optional<WorkerOutput> newest;
  void put_output(WorkerOutput o);
  // The newest composed picture, kept after `output` was taken, so that a late
  // result can be answered with it instead of the camera picture.
  std::optional<WorkerOutput> newest_output() const;
  void mark_stopped();

  std::atomic<bool> remote_session{false};

  // The worker thread, for workers that run one; joined on destruction.
  std::atomic<bool> quit{false};
  std::jthread thread;

 private:
  mutable std::mutex error_mu_;
  std::string error_;
};

// Starts the worker thread. Replaceable so that a different worker can be
// plugged in; the built-in one sends the camera pictures wholly blurred.
std::shared_ptr<Worker> start_worker();
void set_worker_starter(std::function<std::shared_ptr<Worker>()> starter);

struct EffectHolder {
  std::mutex mu;
  std::shared_ptr<Worker> worker;
};

// Asks the registered user interface to repaint soon; nothing without one.
void request_repaint();
void register_repaint(std::function<void()> repaint);

}  // namespace bgeffect
