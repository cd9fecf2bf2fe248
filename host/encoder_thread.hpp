// The encoder thread of one host session: starts the capture loop and turns every
// picture it hands over into Video (H.264) or Frame/Tiles (JPEG) messages, falling
// back from H.264 to JPEG with a back-off the capture loop sees too, and keeping the
// viewer's H.264 stream starting at a key picture whoever produces it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "host/capture_loop.hpp"
#include "media/codec/encoder.hpp"
#include "media/codec/h264_encoder.hpp"

namespace hostside {

// Switches read from the environment once per session.
struct EncoderSwitches {
  bool no_delta = false;  // VN_NODELTA or VN_NOSKIP: every JPEG picture whole, no H.264
  bool no_h264 = false;   // VN_NOH264
  bool no_dxgi = false;   // VN_NODXGI
  bool no_layer = false;  // VN_NOLAYER
  bool h264_allowed() const { return !no_delta && !no_h264; }
  static EncoderSwitches from_env();
};

// What the encoder thread creates and shares with its capture loop.
struct PicturePath {
  std::shared_ptr<PictureChannel> pictures;
  std::shared_ptr<H264Fallback> health;
  Flag boost_request, rebuild_request;
  ByteCell video_source;
  // With H.264 not allowed, the health record says "JPEG" for good, so the capture loop
  // hands over RGB pictures instead of NV12 ones the JPEG path would have to discard.
  static PicturePath create(std::shared_ptr<base::Clock> clock, bool h264_allowed);
};

using H264Opener = std::function<Result<h264::H264Encoder>(uint32_t w, uint32_t h, uint32_t fps, uint32_t bitrate)>;

struct EncoderThreadArgs {
  Flag session_stop;
  MessageSink send;
  std::shared_ptr<CaptureRect> capture_rect;
  ByteCell requested_monitor, session_mode;
  Flag layer_wanted, keyframe_request, video_wanted;
  std::shared_ptr<PictureWatch> watch;
  WatchCounter watch_counter;
  std::function<void(std::string)> set_status;
  std::function<void(float, float)> set_rates;  // pictures/s, kbit/s
  EncoderSwitches switches;
  LoopSettings loop_settings;
  CaptureWorld world;
  H264Opener open_h264;  // h264::H264Encoder::open when empty
  LogFn log;             // capture.log when empty
  std::shared_ptr<base::Clock> clock;
};

// H.264 bit rate of a picture size: scaled with the area against 2560 x 1440, never
// below the mode's base, at most 20 Mbit/s.
uint32_t encoder_bitrate(uint32_t width, uint32_t height, uint32_t base);

// Whether a picture is a small change of the one before (at most one macroblock in 64),
// which the capture loop encodes itself rather than waking the encoder thread.
bool small_change(const EncoderInput& in);

// The per-picture work, as an object so that tests can feed pictures directly.
class PictureEncoder {
 public:
  PictureEncoder(const EncoderThreadArgs& args, const PicturePath& path);

  // One picture; false once the outgoing channel is closed.
  bool encode(EncoderInput in);

  bool holds_h264() const { return std::holds_alternative<H264Slot>(slot_); }
  const h264::H264Encoder* h264() const;
  const encoder::JpegEncoder* jpeg() const;
  uint32_t packets() const { return packets_; }

 private:
  struct H264Slot {
    h264::H264Encoder encoder;
    uint8_t mode = 0;
  };
  enum class Route { Jpeg, H264 };

  void drop_codec() { slot_.emplace<encoder::JpegEncoder>(); }
  bool take_kf() { return a_.keyframe_request->exchange(false); }
  Route open_h264(const EncoderInput& in, uint32_t base, uint8_t mode, bool& kf);
  bool encode_h264(const EncoderInput& in, bool kf);
  bool encode_jpeg(const EncoderInput& in, uint8_t mode, bool kf);
  bool emit(const proto::Msg& m, uint64_t bytes);
  // The current picture's `ahead` messages; false when the session's sink is closed.
  bool send_ahead();
  void statistics();
  void log(std::string_view line);

  const EncoderThreadArgs& a_;
  PicturePath path_;
  std::variant<encoder::JpegEncoder, H264Slot> slot_;
  std::vector<uint8_t> nv12_;
  bool in_sync_ = false, armed_ = false, previous_boosted_ = false;
  // The previous picture went through the current H.264 encoder, so that the
  // capture's "unchanged" marks (against the previous picture) hold for it.
  bool chained_ = false;
  uint32_t count_ = 0;
  std::vector<std::vector<uint8_t>> ahead_;
  bool has_ahead_ = false;
  // The last NV12 picture, kept until the next one is encoded: the H.264 encoder reads it
  // in place as the picture before (a scrolled page is sought in it).
  std::vector<uint8_t> held_;
  uint64_t held_generation_ = 0;
  uint32_t packets_ = 0;
  uint64_t bytes_ = 0;
  base::Clock::time_point stats_start_, thread_start_;
};

// The thread body: creates the picture path, runs the capture loop on a thread of its
// own ("capture-loop"), encodes until the session stops, the capture loop ends or the
// outgoing channel closes; sets session_stop in every case and joins the capture loop.
void encoder_thread(EncoderThreadArgs args);

}  // namespace hostside
