#include "meet/ui/prejoin_devices.hpp"

#include <algorithm>
#include <cstdlib>

#include "app/i18n.hpp"
#include "media/bgeffect/catalog.hpp"
#include "media/bgeffect/worker.hpp"
#include "media/codec/colour_convert.hpp"
#include "media/codec/meetcam_camera.hpp"
#include "meet/ui/texture.hpp"

namespace app_meet {

using namespace std::chrono_literals;

namespace {

// The background effect's picture rate when no catalogue gives one.
constexpr int kEffectRate = 30;

void set_status(PreviewMedia& m, std::string text) { m.device_status = std::move(text); }

// Stops a camera that is opened but not (or no longer) shown.
void stop_camera(const std::shared_ptr<meetcam::CameraHandle>& c) {
  if (c && c->stop) c->stop->store(true);
}

// What a worker started, once it is there (the slot is then empty); a worker that ended
// without an answer reads as `none`.
template <class T>
std::optional<Result<T>> take_started(std::optional<base::Receiver<Result<T>>>& slot, const char* none) {
  if (!slot) return std::nullopt;
  base::RecvStatus st = base::RecvStatus::Empty;
  auto r = slot->try_recv(&st);
  if (!r && st != base::RecvStatus::Closed) return std::nullopt;
  slot.reset();
  if (!r) return Result<T>(base::fail(none));
  return std::move(*r);
}

// The camera that opened on its worker, or why it did not; one no longer wanted stops.
void take_started_camera(PreviewMedia& m) {
  auto r = take_started(m.camera_start, "keine Kamera");
  if (!r) return;
  if (!*r) {
    set_status(m, i18n::tr_fmt("Keine Kamera: {}", r->error().text()));
  } else if (!m.camera_running) {
    stop_camera(**r);
  } else {
    set_status(m, i18n::tr_fmt("Kamera: {}", (**r)->name));
    m.camera = std::move(**r);
  }
}

// The camera opens on a worker, never on the window's thread; until it is there the
// preview shows that it starts.
void camera_step(app_core::App& app, MeetScreen& s) {
  PreviewMedia& m = s.media;
  take_started_camera(m);
  bool wanted = !s.join_camera_off;
  if (m.camera_running == wanted) return;
  m.camera_running = wanted;
  if (!wanted) {
    stop_camera(m.camera);
    m.camera.reset();
    m.preview.reset();
    ++m.preview_generation;
  } else if (!m.camera && !m.camera_start) {
    auto [tx, rx] = base::channel<Result<std::shared_ptr<meetcam::CameraHandle>>>();
    auto open = s.svc.open_preview_camera;
    auto repaint = repaint_handle(app);
    // A worker that could not start drops its sender: the closed channel reads as no camera.
    (void)spawn(app, "meet-camera", [tx, open, repaint]() mutable {
      auto c = open ? open() : Result<std::shared_ptr<meetcam::CameraHandle>>(base::fail("keine Kamera"));
      std::shared_ptr<meetcam::CameraHandle> opened = c ? *c : nullptr;
      if (!tx.send(std::move(c))) stop_camera(opened);  // the screen is gone
      tx = {};
      if (repaint) repaint();
    });
    m.camera_start = std::move(rx);
  }
}

// The meter that started on its worker, or why it did not.
void take_started_meter(PreviewMedia& m) {
  auto r = take_started(m.audio_start, "keine Audio-Engine");
  if (!r) return;
  if (!*r) set_status(m, i18n::tr_fmt("Kein Mikrofon: {}", r->error().text()));
  else m.audio = std::move(**r);
}

// The engine is started (and so the sound server asked) on a worker, never on the
// window's thread; a meter that is no longer wanted when it arrives ends there.
void microphone_step(app_core::App& app, MeetScreen& s) {
  PreviewMedia& m = s.media;
  take_started_meter(m);
  auto chosen = chosen_name(s.microphones, s.mic_choice);
  bool wanted = !s.join_muted;
  if (m.mic_running == wanted && chosen == m.mic_device) return;
  bool same_device = chosen == m.mic_device;
  m.mic_running = wanted;
  m.mic_device = chosen;
  if (!wanted) {
    m.audio.reset();
    m.audio_start.reset();
    m.mic_level = 0;
    return;
  }
  if (same_device && (m.audio || m.audio_start)) return;
  m.audio.reset();
  auto [tx, rx] = base::channel<Result<std::unique_ptr<LevelMeter>>>();
  auto start = s.svc.start_level_meter;
  auto repaint = repaint_handle(app);
  // A worker that could not start drops its sender: the closed channel reads as no engine.
  (void)spawn(app, "meet-level", [tx, start, chosen, repaint]() mutable {
    tx.send(start ? start(chosen) : Result<std::unique_ptr<LevelMeter>>(base::fail("keine Audio-Engine")));
    tx = {};
    if (repaint) repaint();
  });
  m.audio_start = std::move(rx);
}

void level_step(PreviewMedia& m) {
  if (!m.audio) return;
  float peak = 0;
  for (const auto& block : m.audio->take_blocks()) {
    for (int16_t v : block) peak = std::max(peak, float(std::abs(int(v))) / 32768.0f);
  }
  m.mic_level = m.mic_level * 0.7f + peak * 0.3f;
}

// Returns whether the effect runs (worker without error).
bool effect_step(PreviewMedia& m) {
  if (!m.camera) {
    m.bg_worker.reset();
    return false;
  }
  auto choice = bgeffect::catalog::load_state();
  if (!choice.active()) {
    m.bg_worker.reset();
    m.effect_frames = false;
    return false;
  }
  if (!m.bg_worker) m.bg_worker = bgeffect::start_worker();
  if (!m.bg_worker) return false;
  std::string status = m.bg_worker->status_text();
  if (!status.empty()) {
    std::string text(i18n::tr("bg.failed"));
    if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, status);
    if (text != m.device_status) m.device_status = text;
    return false;
  }
  auto out = m.bg_worker->take_output();
  if (out && out->rgba.size() >= size_t(out->width) * out->height * 4) {
    m.preview = RgbaPicture{std::move(out->rgba), out->width, out->height};
    ++m.preview_generation;
    m.effect_frames = true;
  }
  return true;
}

void hand_to_worker(PreviewMedia& m, meetcam::CameraPicture picture) {
  if (!m.bg_worker) return;
  // A single request: the preview's pictures do not pass the camera pipeline's feed.
  m.bg_worker->set_request(
      bgeffect::FrameRequest{std::move(picture.data), picture.at, picture.width, picture.height});
}

void pacing_step(PreviewMedia& m, Instant now, bool effect) {
  if (!m.camera || now < m.next_preview || !m.camera->latest) return;
  auto picture = m.camera->latest->take();
  if (!picture) return;
  if (effect) {
    auto catalog = bgeffect::catalog::current();
    int rate = catalog ? int(std::clamp<uint32_t>(catalog->tuning.fps, 5, 60)) : kEffectRate;
    m.next_preview = now + std::chrono::milliseconds(1000 / rate);
  } else {
    m.next_preview = now + kPlainPreviewInterval;
  }
  if (effect && m.effect_frames) {
    hand_to_worker(m, std::move(*picture));
  } else {
    std::vector<uint8_t> rgba;
    if (h264::nv12_to_rgba(picture->data, picture->width, picture->height, picture->width, picture->height, rgba)) {
      m.preview = RgbaPicture{std::move(rgba), picture->width, picture->height};
      ++m.preview_generation;
    }
    if (effect) hand_to_worker(m, std::move(*picture));
  }
  if (m.camera->error) {
    if (auto t = m.camera->error->get(); t && !t->empty()) m.device_status = *t;
  }
}

}  // namespace

std::optional<std::string> chosen_name(const std::vector<std::string>& list, uint64_t choice) {
  if (choice < 1 || choice > list.size()) return std::nullopt;
  return list[choice - 1];
}

void take_device_lists(MeetScreen& s) {
  if (s.device_lists_taken) return;
  std::lock_guard lk(s.device_slot->mu);
  if (!s.device_slot->lists) return;
  s.microphones = s.device_slot->lists->microphones;
  s.cameras = s.device_slot->lists->cameras;
  s.speakers = s.device_slot->lists->speakers;
  s.device_lists_taken = true;
}

void refresh_preview_texture(MeetScreen& s) {
  const PreviewMedia& m = s.media;
  if (!m.preview) {
    s.preview_texture.reset();
    return;
  }
  if (s.preview_texture && s.preview_texture->generation == m.preview_generation) return;
  auto tex = meetwindow::load_texture("meeteigen", m.preview->rgba, m.preview->width, m.preview->height);
  if (tex) s.preview_texture = CountedTexture{m.preview_generation, std::move(tex)};
}

void preview_step(app_core::App& app, MeetScreen& s, Instant now, bool devices_allowed) {
  if (devices_allowed) {
    camera_step(app, s);
    microphone_step(app, s);
    if (!s.media.catalog_refresh_started) s.media.catalog_refresh_started = true;
    level_step(s.media);
    bool effect = effect_step(s.media);
    pacing_step(s.media, now, effect);
  }
  refresh_preview_texture(s);
}

}  // namespace app_meet
