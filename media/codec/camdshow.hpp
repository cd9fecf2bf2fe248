// The DirectShow camera branch: device walk, the capture graph source ->
// sample grabber -> null renderer in 24-bit RGB, and polling the grabber.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "media/codec/meetcam_camera.hpp"
#include "platform/dshow_graph.hpp"

namespace camdshow {

struct BranchInput {
  std::optional<std::string> id;
  meetcam::CameraShared shared;
  uint32_t width = 0, height = 0, fps = 0;
  base::Sender<Result<std::string>> answer;
  std::unique_ptr<dshow::GraphBackend> backend;
  std::shared_ptr<base::Clock> clock;
};

void run(BranchInput in);

// The failure text of each building step.
std::string_view step_text(dshow::Step s);
// Poll interval in ms and miss limit for a frame rate.
uint32_t poll_interval_ms(uint32_t fps);
uint64_t miss_limit(uint32_t fps);

}  // namespace camdshow
