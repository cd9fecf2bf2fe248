// What the worker needs of a graphics card that refines the mask and composes
// the picture; the Vulkan implementation is gpu_vulkan.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "media/bgeffect/compose.hpp"
#include "media/bgeffect/tuning.hpp"

namespace bgeffect::gpu {

struct StableMask {
  std::span<const float> values;
  uint32_t model_width = 0, model_height = 0;
};

struct FrameInputs {
  std::span<const uint8_t> camera;
  uint32_t width = 0, height = 0;
  const StableMask* mask = nullptr;        // none: the card keeps its last alpha
  std::span<const uint8_t> background;     // empty: blur
  uint64_t background_id = 0;              // names the background's content; uploaded again when it changes
  bool mirror = false;
  float blur = 0.0f;
  MotionMargins margins;
  const ChangeMap* change = nullptr;
  const Tuning* tuning = nullptr;
};

class GpuEffect {
 public:
  virtual ~GpuEffect() = default;
  virtual std::string adapter_name() const = 0;
  // True once a mask of this picture size was handed in.
  virtual bool holds_mask(uint32_t width, uint32_t height) const = 0;
  // Writes the send picture (NV12) and the own view (RGBA).
  virtual Status process_frame(const FrameInputs& in, std::vector<uint8_t>& nv12, std::vector<uint8_t>& rgba) = 0;
  // Time of the last frame's wait for the card, ms.
  virtual float wait_ms() const = 0;
};

// Opens a card or says why not.
using GpuFactory = std::function<Result<std::unique_ptr<GpuEffect>>()>;

// The registered factory (the program registers gpu::open_card), else one that opens none.
GpuFactory default_factory();
void set_default_factory(GpuFactory f);

}  // namespace bgeffect::gpu
