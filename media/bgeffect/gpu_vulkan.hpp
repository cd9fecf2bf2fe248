// The effect's graphics-card path on Vulkan compute: the device, the twelve
// kernels, the per-size textures and buffers, and one submission a frame.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "media/bgeffect/gpu.hpp"
#include "media/bgeffect/gpu_setup.hpp"

namespace bgeffect::gpu {

struct VulkanOptions {
  // The product refuses software adapters; tests run the kernels on one.
  bool accept_cpu_adapter = false;
  // Khronos validation layer; every message it reports goes to on_message.
  bool validation = false;
  std::function<void(const std::string&)> on_message;
  std::chrono::milliseconds wait_limit{2000};
  // Tests: lets a submission wait until release_queue (a fence that never signals in time).
  bool allow_hold = false;
};

class VulkanEffect final : public GpuEffect {
 public:
  static Result<std::unique_ptr<VulkanEffect>> open(const VulkanOptions& options = {});
  ~VulkanEffect() override;
  VulkanEffect(const VulkanEffect&) = delete;
  VulkanEffect& operator=(const VulkanEffect&) = delete;

  std::string adapter_name() const override;
  bool holds_mask(uint32_t width, uint32_t height) const override;
  Status process_frame(const FrameInputs& in, std::vector<uint8_t>& nv12, std::vector<uint8_t>& rgba) override;
  float wait_ms() const override;

  // Keeps the resource set of this key, or builds a new one.
  void ensure(uint32_t w, uint32_t h, uint32_t mw, uint32_t mh);

  // For tests and the benchmark.
  bool software_adapter() const;
  DeviceErrorSlot& error_slot();
  uint64_t resource_builds() const;
  uint64_t background_uploads() const;
  // The bytes of a buffer of the current set ("alpha", "alpha_v", ...), 32-bit values widened as stored.
  Result<std::vector<uint32_t>> read_words(std::string_view label);
  void hold_queue();
  void release_queue();

  struct Impl;

 private:
  explicit VulkanEffect(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The product's card: the first usable Vulkan adapter, software ones refused.
Result<std::unique_ptr<GpuEffect>> open_card();

}  // namespace bgeffect::gpu
