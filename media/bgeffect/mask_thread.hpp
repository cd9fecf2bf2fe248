// The "bg-mask" thread: runs the segmentation network on the newest picture
// the worker hands over, at a pace that leaves the processor room.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.hpp"
#include "media/bgeffect/net_model.hpp"
#include "media/bgeffect/wake.hpp"

namespace bgeffect {

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

struct MaskPicture {
  uint64_t width = 0, height = 0;
  SharedBytes data;
  base::Clock::time_point captured{};
};

struct MaskEntry {
  std::vector<float> values;
  base::Clock::time_point captured{};
  SharedBytes data;
  uint32_t model_width = 0, model_height = 0;
  uint64_t generation = 0;
  uint64_t sequence = 0;
};

// The models of one person-model choice; the first one is run.
struct ModelSet {
  std::vector<net::Model> models;
};

struct MaskShared {
  std::mutex picture_mu;
  std::optional<MaskPicture> picture;
  std::mutex model_mu;
  std::optional<std::pair<ModelSet, uint64_t>> model;
  std::mutex mask_mu;
  std::optional<MaskEntry> mask;

  std::atomic<uint64_t> mask_count{0};
  std::atomic<uint32_t> camera_period_tenths{0};
  std::atomic<uint32_t> net_time_tenths{0};
  std::atomic<uint32_t> masks_per_second_tenths{0};
  std::atomic<bool> stop{false}, busy{false}, lowered{false};

  // The worker's side.
  void hand_picture(MaskPicture p);
  void hand_models(ModelSet set, uint64_t generation);
  std::optional<MaskEntry> take_mask();
  void request_stop();

  // Wake-ups: a counter read before waiting, so none is lost.
  uint32_t wake_value() const { return wake_.value(); }
  void wake() { wake_.raise_all(); }
  void wait_wake(uint32_t seen, std::chrono::milliseconds limit) { wake_.wait(seen, limit); }

 private:
  WakeCounter wake_;
};

// Milliseconds between two network runs for the camera period (tenths of a ms,
// 0 unknown), the network time average and the busy flag.
float mask_interval_ms(uint32_t camera_period_tenths, float net_average_ms, bool busy);

// Body of the mask thread; returns once the stop flag is set.
void mask_main(std::shared_ptr<MaskShared> shared, base::Clock& clock);

}  // namespace bgeffect
