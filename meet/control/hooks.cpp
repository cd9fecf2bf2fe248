/*
 * Fills a MeetHooks with functions that reach this PC's real screens, encoder, camera, sharing
 * chip and input. hooks_of chooses between a runtime's own hooks and one shared default set. The
 * wrappers adapt results to the hook signatures, mostly by moving a created object into a
 * shared_ptr or passing its error on.
 */
#include "meet/control/hooks.hpp"

#include <thread>

#include "base/thread.hpp"
#include "host/clipboard_sync.hpp"
#include "host/host_log.hpp"
#include "host/hostbar_chip.hpp"
#include "host/hostbar_thread.hpp"
#include "host/input_backend.hpp"
#include "host/system_input.hpp"
#include "media/bgeffect/campipe.hpp"
#include "media/codec/meet_video.hpp"
#include "media/codec/meetcam_camera.hpp"

namespace meetui {

namespace {

meetsteuer::ControlInputHandle start_system_control_input(std::shared_ptr<meetsteuer::ControlShared> shared,
                                                          meetsteuer::Reply reply) {
  auto input = hostside::open_system_input();
  if (!input) {
    hostside::log_capture("meeting control: no input on this PC (" + input.error().text() + ")");
    // The receiver ends with this scope, so nothing sent through the handle is carried out, yet
    // the caller still gets a handle it can store and release as usual.
    auto [tx, rx] = base::channel<meetsig::CtlItem>();
    return meetsteuer::ControlInputHandle(std::move(tx), std::move(shared));
  }
  auto clip = hostside::open_system_clipboard();
  struct Owned {
    std::unique_ptr<hostside::InputBackend> input;
    std::unique_ptr<hostside::ClipboardAccess> clipboard;
  };
  // deps holds only raw pointers. Owned is therefore passed along as the keep-alive argument, so
  // that backend and clipboard outlive the input thread's use of them. A missing clipboard is
  // tolerated and leaves a null pointer.
  auto owned = std::make_shared<Owned>(Owned{std::move(*input), clip ? std::move(*clip) : nullptr});
  meetsteuer::ControlDeps deps;
  deps.backend = owned->input.get();
  deps.clipboard = owned->clipboard.get();
  return meetsteuer::start_control_input(std::move(shared), std::move(reply), deps, owned);
}

}  // namespace

std::shared_ptr<MeetHooks> system_hooks() {
  auto h = std::make_shared<MeetHooks>();
  h->capture = meetschirm::system_capture_env();
  h->source_rect = meetschirm::source_rect;
  h->open_encoder = [](uint32_t w, uint32_t hgt, uint32_t fps,
                       uint32_t bitrate) -> Result<std::shared_ptr<meetvideo::VideoEncoder>> {
    auto e = meetvideo::VideoEncoder::create(w, hgt, fps, bitrate);
    if (!e) return std::unexpected(e.error());
    return std::make_shared<meetvideo::VideoEncoder>(std::move(*e));
  };
  h->spawn_share_frame = [](const meetschirm::Rect& r) {
    return hostbar::spawn_share_frame(hostbar::Rect{r.x, r.y, r.width, r.height});
  };
  h->start_chip = [](std::shared_ptr<hostbar::ShareChip> chip, bool window_share) {
    return hostbar::start_chip_thread(std::move(chip), window_share);
  };
  h->start_control_input = start_system_control_input;
  h->open_camera = [](const std::optional<std::string>& id, uint32_t w, uint32_t hgt,
                      uint32_t fps) -> Result<std::shared_ptr<meetcam::CameraHandle>> {
    auto c = meetcam::open_camera(id, w, hgt, fps);
    if (!c) return std::unexpected(c.error());
    return std::make_shared<meetcam::CameraHandle>(std::move(*c));
  };
  h->start_campipe = [](campipe::PipeInputs in) {
    // The std::thread constructor throws when the system cannot start a thread. True therefore
    // means only that the thread began, not that the pipe works.
    try {
      std::thread([in = std::move(in)]() mutable {
        base::set_current_thread_name("cam-pipe");
        campipe::pipe_thread(std::move(in));
      }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  };
  h->clock = base::system_clock();
  return h;
}

const MeetHooks& hooks_of(const MeetRuntime& rt) {
  if (rt.hooks) return *rt.hooks;
  // Built on the first call that needs it and kept until the program ends, so the returned
  // reference stays valid. With hooks set, it lives only as long as the runtime holds them.
  static const std::shared_ptr<MeetHooks> system = system_hooks();
  return *system;
}

}  // namespace meetui
