/*
 * Turns the capture loop's pictures into encoded messages for the viewer, as H.264 while that is
 * wanted, allowed and healthy, otherwise as JPEG. encoder_thread builds the shared PicturePath,
 * starts the capture loop on it and feeds each received picture to one PictureEncoder; small
 * changes enter the same object from the capture loop's thread. For each picture the encoder picks
 * a route, sends the packets with any messages queued ahead of them, and updates the rates. slot_
 * holds one codec at a time, so a change of route, size or mode replaces it.
 */
#include "host/encoder_thread.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "app/i18n.hpp"
#include "app/logs.hpp"
#include "base/thread.hpp"
#include "net/relay_writer.hpp"
#include "media/capture/backend.hpp"
#include "media/codec/colour_convert.hpp"
#include "media/codec/h264_text.hpp"
#include "net/codec.hpp"

namespace hostside {

using h264::cat;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kFps = 60;
// Pictures that may pass without the viewer in sync before a key picture is forced: about half a
// second at 60 a second.
constexpr uint32_t kForceEvery = 30;
// The capture loop closes the channel when the session stops (it looks at least every
// 100 ms); the wait's end only backs that up.
constexpr auto kWait = 2s;
// A change of at most one macroblock in this many is encoded inline by the capture loop.
constexpr size_t kInlineShare = 64;

}  // namespace

EncoderSwitches EncoderSwitches::from_env() {
  EncoderSwitches s;
  s.no_delta = capture::env_switch("VN_NODELTA") || capture::env_switch("VN_NOSKIP");
  s.no_h264 = capture::env_switch("VN_NOH264");
  s.no_dxgi = capture::env_switch("VN_NODXGI");
  s.no_layer = capture::env_switch("VN_NOLAYER");
  return s;
}

PicturePath PicturePath::create(std::shared_ptr<base::Clock> clock, bool h264_allowed) {
  PicturePath p;
  p.pictures = std::make_shared<PictureChannel>();
  p.health = std::make_shared<H264Fallback>(std::move(clock));
  if (!h264_allowed) p.health->retry_at = std::numeric_limits<uint64_t>::max();
  p.boost_request = std::make_shared<std::atomic<bool>>(false);
  p.rebuild_request = std::make_shared<std::atomic<bool>>(false);
  p.video_source = std::make_shared<std::atomic<uint8_t>>(0);
  return p;
}

bool small_change(const EncoderInput& in) {
  // Without marks the extent of the change is unknown. An empty list would also pass the test
  // below, as 0 <= 0.
  if (!in.nv12 || in.unchanged.empty()) return false;
  const size_t changed = size_t(std::count(in.unchanged.begin(), in.unchanged.end(), uint8_t{0}));
  // Multiplied instead of divided, so nothing is rounded: of 8160 marks, 127 changed ones pass
  // (8128) and 128 do not (8192). Below 64 marks only a picture without changes passes.
  return changed * kInlineShare <= in.unchanged.size();
}

uint32_t encoder_bitrate(uint32_t width, uint32_t height, uint32_t base) {
  const uint64_t area = std::max<uint64_t>(uint64_t{width} * height, 1);
  // With a base of 12 Mbit/s, 3840x2160 has 2.25 times the reference area and gives 27 Mbit/s, cut
  // to 20; 1920x1080 gives 6.75, raised to 12. The product needs 64 bits. The clamp below requires
  // a base of at most 20 Mbit/s.
  const uint64_t g = area * base / 3'686'400;
  return uint32_t(std::clamp<uint64_t>(g, base, 20'000'000));
}

// Keeps a reference to args, which must outlive this object and already have its clock set. The
// path is copied, but its cells stay shared with the capture loop.
PictureEncoder::PictureEncoder(const EncoderThreadArgs& args, const PicturePath& path) : a_(args), path_(path) {
  stats_start_ = thread_start_ = a_.clock->now();
}

const h264::H264Encoder* PictureEncoder::h264() const {
  auto* s = std::get_if<H264Slot>(&slot_);
  return s ? &s->encoder : nullptr;
}

const encoder::JpegEncoder* PictureEncoder::jpeg() const { return std::get_if<encoder::JpegEncoder>(&slot_); }

void PictureEncoder::log(std::string_view line) {
  if (a_.log) a_.log(line);
  else main::capture_log(line);
}

// After the first refused message the rest are not tried. The list is still cleared and the
// channel told, so a later call for the same picture cannot send anything twice.
bool PictureEncoder::send_ahead() {
  bool open = true;
  for (auto& m : ahead_)
    if (open && !(a_.send && a_.send(std::move(m)))) open = false;
  ahead_.clear();
  if (has_ahead_) path_.pictures->ahead_sent();
  has_ahead_ = false;
  return open;
}

bool PictureEncoder::emit(const proto::Msg& m, uint64_t bytes) {
  ++packets_;
  bytes_ += bytes;
  auto encoded = proto::encode(m);
  // Encoded first, so that the two are put right after one another, and the writer woken
  // once both are queued: they leave in one TCP segment.
  net::WriteBatch batch;
  if (has_ahead_ && !send_ahead()) return false;
  return a_.send && a_.send(std::move(encoded));
}

PictureEncoder::Route PictureEncoder::open_h264(const EncoderInput& in, uint32_t base, uint8_t mode, bool& kf) {
  const uint32_t bitrate = encoder_bitrate(in.width, in.height, base);
  auto opened = a_.open_h264 ? a_.open_h264(in.width, in.height, kFps, bitrate)
                             : h264::H264Encoder::open(in.width, in.height, kFps, bitrate);
  if (!opened) {
    log(cat("h264 geht nicht (", in.width, "x", in.height, "): ", opened.error().text()));
    h264_fallback(*path_.health, in.width);
    // encode_jpeg needs a JPEG encoder in the slot, and an H.264 one of another size or mode may
    // still be there.
    drop_codec();
    kf = take_kf();
    return Route::Jpeg;
  }
  if (a_.set_status)
    a_.set_status(i18n::tr_fmt("Video: H.264 {} ({}) {}x{}", opened->name(), opened->hardware() ? "GPU" : "CPU",
                               in.width, in.height));
  opened->inputs_stay(true);  // each picture stays in held_ until the next is encoded
  slot_.emplace<H264Slot>(H264Slot{std::move(*opened), mode});
  // A new encoder has seen no picture, so the unchanged marks do not apply to it yet. armed_ with
  // a zero count gives it 30 pictures to bring a key picture by itself before one is forced.
  chained_ = false;
  in_sync_ = false;
  armed_ = true;
  count_ = 0;
  // Taken after the opening, which can take long, so a key request that came in meanwhile is
  // served by this very picture.
  kf = take_kf();
  return Route::H264;
}

bool PictureEncoder::encode(EncoderInput in) {
  // Sent with the first packet of this picture (or after it when none comes).
  has_ahead_ = !in.ahead.empty();
  ahead_ = std::move(in.ahead);
  // Reading clears the request, so one request drops the codec once. If H.264 is still usable, the
  // branches below open a new encoder for this same picture.
  if (path_.rebuild_request->exchange(false)) drop_codec();
  const uint8_t mode = a_.session_mode->load();
  const uint32_t base = mode == 1 ? 15'000'000 : 12'000'000;
  bool kf = false;
  Route route = Route::Jpeg;
  if (!a_.video_wanted->load()) {
    if (holds_h264()) drop_codec();
    kf = take_kf();
  } else {
    const bool usable = a_.switches.h264_allowed() && !path_.health->jpeg_now();
    // Each branch leaves the slot matching the route: an H.264 encoder of this size and mode, or a
    // JPEG encoder. encode_h264 and encode_jpeg rely on it, since std::get throws on the wrong
    // alternative. Each branch also takes the key request exactly once.
    auto* h = std::get_if<H264Slot>(&slot_);
    if (!h) {
      if (usable) route = open_h264(in, base, mode, kf);
      else kf = take_kf();
    } else if (h->encoder.width() == in.width && h->encoder.height() == in.height) {
      // The mode sets the base bit rate, so an encoder opened for the other mode is replaced even
      // though the size fits.
      if (usable && h->mode != mode) {
        route = open_h264(in, base, mode, kf);
      } else if (!usable) {
        drop_codec();
        kf = take_kf();
      } else {
        kf = take_kf();
        route = Route::H264;
      }
    } else if (usable) {
      route = open_h264(in, base, mode, kf);
    } else {
      drop_codec();
      kf = take_kf();
    }
  }
  bool open = true;
  if (route == Route::H264) {
    open = encode_h264(in, kf);
  } else {
    chained_ = false;
    // An NV12 picture cannot go the JPEG way; nothing is counted.
    if (in.nv12) return !has_ahead_ || send_ahead();
    open = encode_jpeg(in, mode, kf);
  }
  if (has_ahead_ && !send_ahead()) open = false;
  statistics();
  if (in.nv12) {
    // Given back only after the encode above, which may have read it as the previous picture. The
    // current picture then takes its place, together with its own generation.
    if (!held_.empty()) path_.pictures->give_back(std::move(held_), held_generation_);
    held_ = std::move(in.pixels);
    held_generation_ = in.generation;
  }
  return open;
}

bool PictureEncoder::encode_h264(const EncoderInput& in, bool kf) {
  h264::H264Encoder& enc = std::get<H264Slot>(slot_).encoder;
  const bool boosted = path_.boost_request->exchange(false);
  if (boosted) {
    enc.boost_quality();
  } else {
    // A boost lasts for one picture; the next one that asks for none returns to normal quality.
    if (previous_boosted_) enc.reset_quality();
    if (kf) enc.force_keyframe();
  }
  std::atomic<uint8_t>& source = *path_.video_source;
  // Source 2 together with in_sync_ means that the viewer's stream currently comes from this
  // encoder.
  if (!(source.load() == 2 && in_sync_)) {
    // Another producer took over since our last packet: start the wait afresh.
    if (source.load() != 2 && in_sync_) armed_ = false, count_ = 0;
    // With armed_ false a key picture is forced at once. After that 30 pictures are counted, and
    // the 31st forces another if no key packet has got through by then.
    if (armed_ && count_ < kForceEvery) {
      ++count_;
    } else {
      enc.force_keyframe();
      armed_ = true;
      count_ = 0;
    }
    in_sync_ = false;
  }
  std::span<const uint8_t> nv12 = in.pixels;
  if (!in.nv12) {
    h264::rgb_to_nv12(in.pixels, in.width, in.height, nv12_);
    nv12 = nv12_;
  }
  // The marks compare with the previous captured picture, so they are passed on only if this
  // encoder has encoded that one; otherwise it gets an empty span.
  auto packets = enc.encode_nv12(nv12, chained_ && in.nv12 ? std::span<const uint8_t>(in.unchanged)
                                                           : std::span<const uint8_t>());
  chained_ = packets.has_value();
  if (!packets) {
    log(cat("h264 encode: ", packets.error().text(), " - kurz JPEG"));
    h264_fallback(*path_.health, in.width);
    drop_codec();
    previous_boosted_ = false;
    // A failed encode is not a closed sink, so the thread goes on. This picture is skipped, and
    // later ones go as JPEG while the fallback lasts.
    return true;
  }
  bool open = true;
  for (auto& p : *packets) {
    if (!(source.load() == 2 && in_sync_)) {
      // A decoder cannot start in the middle of a stream, so packets before the first key one are
      // dropped. The key packet then claims the source for this encoder.
      if (!p.key) continue;
      source = 2;
      armed_ = false;
      count_ = 0;
    }
    // Read before the data is moved into the message.
    const uint64_t n = p.data.size();
    in_sync_ = true;
    if (!emit(proto::Video{in.width, in.height, p.key, std::move(p.data)}, n)) {
      open = false;
      break;
    }
  }
  previous_boosted_ = boosted;
  return open;
}

bool PictureEncoder::encode_jpeg(const EncoderInput& in, uint8_t mode, bool kf) {
  encoder::JpegEncoder& j = std::get<encoder::JpegEncoder>(slot_);
  const uint8_t qf = mode == 1 ? 48 : 68, qt = mode == 1 ? 55 : 78;
  // The mode picks the qualities. On a change the encoder is reset, just as for a key request, so
  // that it does not build on pictures of the old quality.
  if (j.quality_full != qf || j.quality_tiles != qt) {
    j.quality_full = qf;
    j.quality_tiles = qt;
    j.reset();
  }
  if (kf) j.reset();
  auto ef = a_.switches.no_delta ? j.encode_full(in.pixels, in.width, in.height)
                                 : j.encode(in.pixels, in.width, in.height);
  // No message does not mean a closed sink, so the session goes on.
  if (!ef) return true;
  return emit(ef->msg, ef->bytes);
}

void PictureEncoder::statistics() {
  const auto now = a_.clock->now();
  if (now - stats_start_ < 1s) return;
  if (now - thread_start_ < 12s)
    log(cat("encoder: ", packets_, " Pakete, ", bytes_ / 1024, " kB, codec ", holds_h264() ? "h264" : "jpeg"));
  // Rates use the time really elapsed, because this runs only after a picture and a quiet screen
  // stretches the window: 90 packets with 1,500,000 bytes in 1.5 s give 60 packets/s and 8000
  // kbit/s.
  const float s = std::chrono::duration<float>(now - stats_start_).count();
  if (a_.set_rates && s > 0) a_.set_rates(float(packets_) / s, float(bytes_) * 8 / 1000 / s);
  packets_ = 0;
  bytes_ = 0;
  stats_start_ = now;
}

void encoder_thread(EncoderThreadArgs args) {
  // Defaults are filled in before the path, the capture loop and the encoder take their copies or
  // references.
  if (!args.clock) args.clock = base::system_clock();
  if (!args.log) args.log = [](std::string_view l) { main::capture_log(l); };
  PicturePath path = PicturePath::create(args.clock, args.switches.h264_allowed());

  CaptureLoopArgs ca;
  ca.pictures = path.pictures;
  ca.requested_monitor = args.requested_monitor;
  ca.session_mode = args.session_mode;
  ca.keyframe_request = args.keyframe_request;
  ca.video_wanted = args.video_wanted;
  ca.layer_wanted = args.layer_wanted;
  ca.session_stop = args.session_stop;
  ca.capture_rect = args.capture_rect;
  ca.set_status = args.set_status;
  ca.set_rates = args.set_rates;
  ca.send = args.send;
  ca.watch = args.watch;
  ca.watch_counter = args.watch_counter;
  ca.health = path.health;
  ca.boost_request = path.boost_request;
  ca.rebuild_request = path.rebuild_request;
  ca.video_source = path.video_source;
  ca.no_dxgi = args.switches.no_dxgi;
  ca.no_layer = args.switches.no_layer;
  ca.settings = args.loop_settings;
  ca.world = args.world;
  if (!ca.world.log) ca.world.log = args.log;
  ca.clock = args.clock;

  std::jthread loop;
  try {
    loop = base::spawn_named("capture-loop", [ca = std::move(ca)]() mutable { capture_loop(std::move(ca)); });
  } catch (const std::exception& e) {
    args.log(cat("capture loop does not start: ", e.what()));
    // With no capture loop to feed it, the closed channel makes recv below report Closed, so the
    // session still ends through the normal shutdown.
    path.pictures->close_sender();
  }

  {
    PictureEncoder enc(args, path);
    // A small change is encoded by the capture loop itself while this thread waits: waking
    // it would cost more than the encoding (typing, a caret). Key pictures and anything
    // larger come here, so the capture goes on meanwhile.
    path.pictures->set_inline([&enc, &args, &path](EncoderInput& in) {
      const h264::H264Encoder* open = enc.h264();  // opening one takes long: that is this thread's
      // The requests are only looked at, not cleared: returning false leaves them set for the
      // encoder thread to act on.
      if (!open || open->width() != in.width || open->height() != in.height || !small_change(in) ||
          args.keyframe_request->load() || path.boost_request->load() || path.rebuild_request->load())
        return false;
      // This runs on the capture loop's thread, which cannot break out of the loop below; a closed
      // sink is passed on through the stop flag.
      if (!enc.encode(std::move(in))) args.session_stop->store(true);
      return true;
    });
    while (!args.session_stop->load()) {
      PictureChannel::Wait why = PictureChannel::Wait::Timeout;
      auto in = path.pictures->recv(kWait, &why);
      // A timeout only leads back to the check of the stop flag.
      if (!in) {
        if (why == PictureChannel::Wait::Closed) break;
        continue;
      }
      if (!enc.encode(std::move(*in))) break;
      path.pictures->encoded();
    }
    // The stop flag and the closed receiver come before the join, as the capture loop ends on
    // them. The callback is cleared after it, when no other thread can be inside, and before enc,
    // which it refers to, is destroyed.
    args.session_stop->store(true);
    path.pictures->close_receiver();
    if (loop.joinable()) loop.join();
    path.pictures->set_inline({});
  }
  const PictureWatch& w = *args.watch;
  if (w.keyframes + w.rebuilds + w.refresh_requests != 0)
    args.log(cat("session end: stale-picture watchdog: ", w.keyframes.load(), " keyframes, ", w.rebuilds.load(),
                 " rebuilds, ", w.refresh_requests.load(), " refresh requests from the viewer"));
}

}  // namespace hostside
