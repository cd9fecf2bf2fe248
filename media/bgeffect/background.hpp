// A catalogue background in the camera's size: one still picture, or the
// frames of a video playing on its own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "media/bgeffect/frame_slot.hpp"
#include "media/bgeffect/gpu.hpp"
#include "media/bgeffect/mask.hpp"

namespace bgeffect {

struct BackgroundSource {
  std::string id;
  uint32_t width = 0, height = 0;
  std::shared_ptr<video::FrameSlot> slot;  // carries the stop and failed flags
  uint8_t kind = 0;                        // 0 still picture, 1 video
  uint64_t generation = 0;
  // The catalogue path of the video this still picture stands in for until its file is here.
  std::string awaited_video;
  std::jthread reader;

  BackgroundSource() = default;
  BackgroundSource(BackgroundSource&&) = default;
  // Stops this source's video before taking the other one.
  BackgroundSource& operator=(BackgroundSource&& o) noexcept;
  ~BackgroundSource();
};

// (source, kind): kind 0 still, 1 video, 2 nothing (unknown id or file not here yet).
std::pair<std::optional<BackgroundSource>, uint8_t> open_background(const std::string& id, uint32_t width,
                                                                    uint32_t height, bool video_allowed);
bool background_changed(const BackgroundSource& s, const std::string& id, uint32_t width, uint32_t height);
// For a still standing in for a video: true once the video's file is here, else asks for it again.
bool awaited_video_arrived(const BackgroundSource& s);

struct StabilizedMask {
  std::span<const float> values;
  uint32_t model_width = 0, model_height = 0;
};
StabilizedMask stabilize_for_gpu(compose::Mask& state, std::span<const float> raw, uint32_t mw, uint32_t mh,
                                 std::span<const uint8_t> camera, uint32_t w, uint32_t h, const Tuning& tuning);

}  // namespace bgeffect
