/*
 * Encodes the capturer's graphics-card frame directly and decides what follows when H.264 fails. A
 * step takes a frame, opens an encoder if there is none of that size, checks whether the viewer
 * needs a keyframe, encodes, and queues the packets the viewer can use. A failure closes the
 * encoder and either lowers the shared width cap or turns the direct path off. The gate's state
 * lives in DirectPath, so a wait for a keyframe carries on from one step to the next.
 */
#include "media/codec/h264_fallback.hpp"

#include <algorithm>

#include "app/logs.hpp"
#include "media/codec/h264_text.hpp"

namespace hostside {

using h264::cat;

namespace {

// A forced picture sets `wait` to 0, the next 30 count it up to 30, and the one after that forces
// again.
constexpr uint32_t kForceEvery = 30;
constexpr uint32_t kDirectFps = 60;

// Lowers the width cap, or, at 1920 and below, switches the direct path off.
void width_rule(DirectPath& path, H264Fallback& fallback, uint32_t width) {
  // At 1920 and below h264_fallback is not called at all, so a failing direct path does not start
  // the five seconds of JPEG.
  if (width <= 1920 || !h264_fallback(fallback, width)) path.direct_off = true;
}

void fail_direct(DirectPath& path, H264Fallback& fallback, uint32_t width, const std::string& line) {
  main::capture_log(line);
  width_rule(path, fallback, width);
  close_direct_encoder(path.encoder);
}

}  // namespace

H264Fallback::H264Fallback(std::shared_ptr<base::Clock> c)
    : clock(c ? std::move(c) : base::system_clock()), start(clock->now()) {}

uint64_t H264Fallback::elapsed_ms() const {
  auto now = clock->now();
  // A clock reading earlier than `start` would otherwise wrap to a huge unsigned value and end the
  // JPEG period at once.
  if (now < start) return 0;
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

bool h264_fallback(H264Fallback& fallback, uint32_t width) {
  uint16_t cap = 0;
  // The cap is strictly below the failed width: 5120 tries 3840, 3840 tries 2560 and 2560 tries
  // 1920.
  if (width > 3840) cap = 3840;
  else if (width > 2560) cap = 2560;
  else if (width > 1920) cap = 1920;
  if (cap) {
    fallback.width_cap = cap;
    main::capture_log(cat("H.264 bei ", width, " px fehlgeschlagen - versuche ", cap, " px"));
    return true;
  }
  fallback.retry_at = fallback.elapsed_ms() + 5000;
  main::capture_log("H.264 fehlgeschlagen - kurz JPEG, neuer Versuch in 5 s");
  return false;
}

uint32_t direct_bitrate(uint32_t width, uint32_t height, uint32_t bitrate) {
  // The product is formed in 64 bits before dividing. At 6 Mbit/s, 3840 x 2160 has 2.25 times the
  // reference pixels and gets 13.5 Mbit/s; 1920 x 1080 would get 3.375 and keeps 6.
  uint64_t g = uint64_t(width) * height * bitrate / 3'686'400;
  if (g < bitrate) return bitrate;
  return uint32_t(std::min<uint64_t>(g, 20'000'000));
}

DirectPath::DirectPath(std::shared_ptr<base::Clock> c) : clock(c ? std::move(c) : base::system_clock()) {
  stats.since = clock->now();
  encoders.hardware = h264::system_encoders().hardware;
}

void close_direct_encoder(std::optional<DirectEncoder>& encoder) { encoder.reset(); }

bool direct_path_step(GpuFrameSource& capturer, DirectPath& path, uint32_t width, uint32_t height, uint32_t bitrate,
                      bool keyframe, bool sharp, H264Fallback& fallback, const VideoOut& queue, VideoStatus& status,
                      std::atomic<uint8_t>& receiver_generation) {
  if (path.direct_off) return false;
  auto frame = capturer.gpu_frame(width, height);
  if (!frame) return false;

  if (!path.encoder || path.encoder->width != width || path.encoder->height != height) {
    uint32_t rate = direct_bitrate(width, height, bitrate);
    auto opened = h264::H264Encoder::open_gpu_from(path.encoders, frame->device, width, height, kDirectFps, rate);
    if (!opened) {
      fail_direct(path, fallback, width, cat("Direktpfad geht nicht (", opened.error().text(), ") - alter Weg"));
      return false;
    }
    main::capture_log(
        cat("Direct path on: ", opened->name(), " ", width, "x", height, " - the frame no longer leaves the GPU"));
    status.set_text(cat("Video: H.264 direkt von der GPU ", width, "x", height));
    path.encoder = DirectEncoder{std::move(*opened), width, height};
    // Counted as if a key picture had just been forced: the new encoder starts with one.
    path.gate.synced = false;
    path.gate.forced = true;
    path.gate.wait = 0;
  }
  h264::H264Encoder& enc = path.encoder->encoder;
  KeyframeGate& gate = path.gate;

  if (sharp) {
    enc.boost_quality();
    path.stats.sharp = true;
  } else {
    if (path.stats.sharp) {
      enc.reset_quality();
      path.stats.sharp = false;
    }
    if (keyframe) enc.force_keyframe();
  }

  // Before encoding: fall out of sync when the viewer's generation moved; while out
  // of sync force a key picture at once and again after every 30 pictures.
  if (receiver_generation.load() != gate.generation) {
    // Clearing `forced` makes the block below ask for a keyframe with this very picture. A wait
    // already running is left alone, or a lasting mismatch would force one at every step.
    if (gate.synced) {
      gate.forced = false;
      gate.wait = 0;
    }
    gate.synced = false;
  }
  bool in_sync = receiver_generation.load() == gate.generation && gate.synced;
  if (!in_sync) {
    if (gate.forced && gate.wait < kForceEvery) {
      ++gate.wait;
    } else {
      gate.forced = true;
      gate.wait = 0;
      enc.force_keyframe();
    }
  }

  auto packets = enc.encode_texture(frame->texture);
  if (!packets) {
    fail_direct(path, fallback, width, cat("Direktpfad abgebrochen (", packets.error().text(), ") - alter Weg"));
    return false;
  }

  for (auto& p : *packets) {
    // The generation can move while the picture is being encoded, so it is read again for each
    // packet.
    if (receiver_generation.load() != gate.generation) {
      if (in_sync) {
        gate.forced = false;
        gate.wait = 0;
      }
      gate.synced = false;
      in_sync = false;
    }
    if (!in_sync) {
      if (!p.key) {
        ++gate.withheld;
        continue;
      }
      receiver_generation = gate.generation;
      gate.synced = true;
      gate.forced = false;
      gate.wait = 0;
    }
    path.stats.pictures += 1;
    path.stats.bytes += p.data.size();
    bool key = p.key;
    if (!queue(proto::Video{width, height, key, std::move(p.data)})) return true;  // the session is gone
    in_sync = true;
  }

  auto now = path.clock->now();
  if (now - path.stats.since >= std::chrono::seconds(1)) {
    // The true span is used, as a step may come late: 90 pictures and 1,500,000 bytes in 1.5 s
    // give 60 pictures and 8000 kbit per second.
    double s = std::chrono::duration<double>(now - path.stats.since).count();
    status.set_rates(float(path.stats.pictures / s), float(double(path.stats.bytes) * 8 / 1000 / s));
    path.stats.pictures = 0;
    path.stats.bytes = 0;
    path.stats.since = now;
  }
  return true;
}

}  // namespace hostside
