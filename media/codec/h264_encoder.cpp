/*
 * Starts the first working encoder from ordered candidate lists and feeds it pictures, keeping the
 * wanted settings apart from those last handed to the backend. Both ways of opening build the
 * initial settings, run the passes and meet in make; only the CPU way goes on to software. Setters
 * and keyframe requests just record a wish, which the next encode call delivers ahead of its
 * picture.
 */
#include "media/codec/h264_encoder.hpp"

#include <optional>
#include <utility>

#include "app/logs.hpp"
#include "media/codec/h264_text.hpp"
#include "media/codec/h264_x264.hpp"

namespace h264 {

EncoderPasses system_encoders() {
  EncoderPasses p;
  p.software.push_back(x264_candidate());
  return p;
}

struct H264Encoder::Found {
  std::string name;
  std::unique_ptr<EncoderBackend> backend;
  bool hardware = false;
};

namespace {

using Found = H264Encoder::Found;

// Tries the candidates of one pass in order; logs each failure with `fail_prefix`.
std::optional<Found> run_pass(const std::vector<EncoderCandidate>& pass, bool hardware,
                              const EncoderSettings& s, std::string_view fail_prefix) {
  for (const auto& c : pass) {
    std::string name = c.name.empty() ? "MFT" : c.name;
    // An entry without a setup function counts as failed, since calling an empty std::function
    // would throw.
    Result<std::unique_ptr<EncoderBackend>> r =
        c.setup ? c.setup(s) : base::fail("kein Encoder");
    // Success with a null pointer is turned down too, so make gets a real backend.
    if (r && *r) return Found{std::move(name), std::move(*r), hardware};
    std::string why = r ? std::string("kein Encoder") : r.error().text();
    main::capture_log(cat(fail_prefix, " ", name, " faellt aus: ", why));
  }
  return std::nullopt;
}

Result<EncoderSettings> initial_settings(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate) {
  if (width < 32 || height < 32) return base::fail("resolution too small for H.264");
  EncoderSettings s;
  // Clearing the lowest bit makes odd sizes even, as NV12 halves both chroma directions: 1367
  // becomes 1366. After the check above the result is still at least 32. encode_nv12 gets no
  // stride, so its rows must be packed at this rounded width.
  s.width = width & ~1u;
  s.height = height & ~1u;
  s.fps = fps;
  s.bitrate = bitrate;
  s.max_bitrate = bitrate;
  s.rate_control = RateControl::UnconstrainedVbr;
  // A keyframe every four seconds, 120 pictures at 30 fps; an fps of 0 gives 0, which means forced
  // keyframes only.
  s.gop = 4 * fps;
  s.b_pictures = 0;
  return s;
}

}  // namespace

Result<H264Encoder> H264Encoder::open(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate) {
  return open_from(system_encoders(), width, height, fps, bitrate);
}

Result<H264Encoder> H264Encoder::open_from(const EncoderPasses& passes, uint32_t width, uint32_t height,
                                           uint32_t fps, uint32_t bitrate) {
  auto s = initial_settings(width, height, fps, bitrate);
  if (!s) return std::unexpected(s.error());
  std::optional<Found> f = run_pass(passes.hardware, true, *s, "h264");
  if (!f) f = run_pass(passes.software, false, *s, "h264");
  if (!f) return base::fail("kein H.264 Encoder gefunden");
  return make(std::move(*f), *s, false);
}

Result<H264Encoder> H264Encoder::open_gpu(const GpuDevice* device, uint32_t width, uint32_t height, uint32_t fps,
                                          uint32_t bitrate) {
  return open_gpu_from(system_encoders(), device, width, height, fps, bitrate);
}

Result<H264Encoder> H264Encoder::open_gpu_from(const EncoderPasses& passes, const GpuDevice* /*device*/,
                                               uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate) {
  auto s = initial_settings(width, height, fps, bitrate);
  if (!s) return std::unexpected(s.error());
  // Never falls back to software: the frame is to stay on the graphics card.
  std::optional<Found> f = run_pass(passes.hardware, true, *s, "h264-direkt");
  if (!f) return base::fail("no H.264 encoder with GPU binding");
  return make(std::move(*f), *s, true);
}

H264Encoder H264Encoder::make(Found&& f, const EncoderSettings& s, bool gpu) {
  H264Encoder e;
  e.name_ = std::move(f.name);
  e.backend_ = std::move(f.backend);
  e.hardware_ = f.hardware;
  // The backend was set up with these same settings, so the first sync_settings finds nothing to
  // send unless a setter ran before it.
  e.settings_ = e.applied_ = s;
  e.gpu_ = gpu;
  main::capture_log(cat("h264 encoder: ", e.name_, " (", (e.hardware_ ? "GPU" : "CPU"), ", ", s.width, "x", s.height,
                        " @", s.fps, " fps, ", s.bitrate / 1000, " kbit/s)"));
  if (gpu) main::capture_log("h264 encoder takes frames directly from the GPU");
  return e;
}

H264Encoder::H264Encoder(H264Encoder&&) noexcept = default;
H264Encoder& H264Encoder::operator=(H264Encoder&&) noexcept = default;
H264Encoder::~H264Encoder() = default;

Result<std::vector<H264Packet>> H264Encoder::encode_nv12(std::span<const uint8_t> nv12,
                                                         std::span<const uint8_t> unchanged) {
  uint64_t need = nv12_need(settings_.width, settings_.height);
  if (nv12.size() < need) return base::fail(cat("NV12 Puffer zu klein: ", nv12.size(), " < ", need));
  // Moving from an encoder leaves it without a backend.
  if (!backend_) return base::fail("encoder closed");
  sync_settings();
  bool key = std::exchange(keyframe_pending_, false);
  // Sizes round up to whole macroblocks: 1920 x 1080 gives 120 x 68 = 8160 marks. A list of
  // another length, the empty default included, is ignored and the picture is encoded without
  // marks.
  const size_t mbs = size_t{(settings_.width + 15) / 16} * ((settings_.height + 15) / 16);
  // A keyframe keeps its marks: they still say what changed since the picture before.
  auto r = unchanged.size() == mbs
               ? backend_->encode_marked(nv12.first(size_t(need)), int64_t(frames_), key, unchanged)
               : backend_->encode(nv12.first(size_t(need)), int64_t(frames_), key);
  if (!r) return r;
  // A failed picture returns before this, so the next one reuses its timestamp.
  ++frames_;
  return r;
}

Result<std::vector<H264Packet>> H264Encoder::encode_texture(const GpuTexture* texture) {
  // Only open_gpu_from sets gpu_, so an encoder from the CPU way is turned down here even if its
  // backend is hardware.
  if (!gpu_ || !backend_) return base::fail("this encoder does not accept textures");
  sync_settings();
  bool key = std::exchange(keyframe_pending_, false);
  auto r = backend_->encode_texture(texture, int64_t(frames_), key);
  if (!r) return r;
  ++frames_;
  return r;
}

// Changed properties reach the backend with the next picture, so that several
// changes in a row (or the same one again) cost at most one reconfiguration.
void H264Encoder::sync_settings() {
  if (settings_ == applied_) return;
  applied_ = settings_;
  (void)backend_->reconfigure(settings_);
}

void H264Encoder::force_keyframe() { keyframe_pending_ = true; }

// The limits and the keyframe both wait for the next encode call, so they reach the backend with
// the same picture.
void H264Encoder::boost_quality() {
  settings_.max_qp = 20;
  settings_.quality = 95;
  force_keyframe();
}

void H264Encoder::reset_quality() {
  // 51 is the highest QP of 8-bit H.264, so this lifts the cap.
  settings_.max_qp = 51;
}

void H264Encoder::set_rate_control(RateControl mode) {
  settings_.rate_control = mode;
}

void H264Encoder::set_max_bitrate(uint32_t bits_per_second) {
  settings_.max_bitrate = bits_per_second;
}

void H264Encoder::set_gop_size(uint32_t pictures) {
  settings_.gop = pictures;
}

void H264Encoder::set_buffer_ms(uint32_t ms) { settings_.buffer_ms = ms; }

}  // namespace h264
