// What the running meeting asks of this PC for in-meeting control, screen sharing
// and own video: input, screens, encoders, the red frame, the sharing chip and the
// camera. The PC's own facilities by default; tests put recording stand-ins in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "meet/control/steuer.hpp"
#include "meet/media/share_capture.hpp"
#include "meet/running.hpp"

namespace campipe {
struct PipeInputs;
}

namespace meetui {

struct MeetHooks {
  meetschirm::CaptureEnv capture;
  std::function<std::optional<meetschirm::Rect>(meetschirm::SourceKind, uint64_t)> source_rect;
  std::function<Result<std::shared_ptr<meetvideo::VideoEncoder>>(uint32_t w, uint32_t h, uint32_t fps,
                                                                 uint32_t bitrate)>
      open_encoder;
  std::function<std::shared_ptr<hostbar::ShareFrame>(const meetschirm::Rect&)> spawn_share_frame;
  // False when the chip's thread could not start.
  std::function<bool(std::shared_ptr<hostbar::ShareChip>, bool window_share)> start_chip;
  std::function<meetsteuer::ControlInputHandle(std::shared_ptr<meetsteuer::ControlShared>, meetsteuer::Reply)>
      start_control_input;
  std::function<Result<std::shared_ptr<meetcam::CameraHandle>>(const std::optional<std::string>& id, uint32_t w,
                                                               uint32_t h, uint32_t fps)>
      open_camera;
  // Starts the thread "cam-pipe"; false when it could not.
  std::function<bool(campipe::PipeInputs)> start_campipe;
  std::chrono::milliseconds share_answer_wait{10'000};
  std::chrono::milliseconds campipe_answer_wait{5'000};
  std::shared_ptr<base::Clock> clock;
};

// The PC's own facilities.
std::shared_ptr<MeetHooks> system_hooks();
// The runtime's hooks, else the PC's own.
const MeetHooks& hooks_of(const MeetRuntime& rt);

}  // namespace meetui
