// The camera pipeline of a meeting's camera track: takes the newest camera
// picture (directly, or through the background-effect worker), paces it,
// encodes it, previews it, and reports stalls of half a second or more.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "app/locked.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "media/bgeffect/worker.hpp"
#include "media/codec/h264_encoder.hpp"
#include "media/codec/meetcam_picture.hpp"

namespace campipe {

struct Configure {
  base::Sender<std::string> reply;  // may be empty; answered with the encoder's name or the failure text
  uint32_t width = 0, height = 0, fps = 0, bitrate = 0;
};
struct Keyframe {};
using PipeCommand = std::variant<Configure, Keyframe>;

struct PreviewPicture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

struct PipeState {
  std::mutex commands_mu;
  std::vector<PipeCommand> commands;
  app_core::Locked<std::string> status;
  app_core::Locked<std::string> encoder_name;
  app_core::Locked<std::string> gap_report;
  app_core::Locked<std::optional<PreviewPicture>> preview;
  std::atomic<uint64_t> previews{0};
  std::atomic<uint64_t> frames_sent{0};
  std::atomic<uint64_t> bytes_sent{0};
  std::atomic<uint64_t> repeats{0};
  std::atomic<uint32_t> fps{0};
  std::atomic<uint32_t> encode_ms_x10{0};
  std::atomic<bool> stop{false};

  void push(PipeCommand c) {
    std::lock_guard lk(commands_mu);
    commands.push_back(std::move(c));
  }
};

struct PipeStats {
  float latency_ms = 0, latency_plain_ms = 0, camera_fps = 0, sent_fps = 0;
};
PipeStats pipe_stats();

// The meeting encoder as the pipeline uses it.
class PipeEncoder {
 public:
  virtual ~PipeEncoder() = default;
  virtual Result<std::vector<h264::H264Packet>> encode(std::span<const uint8_t> nv12) = 0;
  virtual void request_keyframe() = 0;
  virtual std::string display_name() const = 0;
};

struct EncoderConfig {
  uint32_t width = 0, height = 0, fps = 0, bitrate = 0;
};
using EncoderFactory = std::function<Result<std::unique_ptr<PipeEncoder>>(const EncoderConfig&)>;
// meetvideo::VideoEncoder behind PipeEncoder.
EncoderFactory meeting_encoder_factory();

struct PipeInputs {
  std::shared_ptr<PipeState> state;
  std::shared_ptr<meetcam::PictureSlot> camera;
  std::shared_ptr<std::atomic<uint64_t>> delivered;
  base::Sender<h264::H264Packet> packets;
  EncoderFactory make_encoder;
  std::shared_ptr<bgeffect::EffectHolder> effects;
  // True while a remote session controls this PC (the host bar has a controller name).
  std::function<bool()> remote_session;
  // True while pictures are better not coded (the transport's video waits to leave).
  std::function<bool()> hold;
  std::shared_ptr<base::Clock> clock;  // none: the real clock
};

// One turn at a time, so tests can drive it with their own clock.
class Pipeline {
 public:
  explicit Pipeline(PipeInputs in);
  ~Pipeline();
  void turn();

  struct Local;

 private:
  PipeInputs in_;
  std::unique_ptr<Local> l_;
};

void run(PipeInputs in);
// Body of the "cam-pipe" thread.
void pipe_thread(PipeInputs in);

}  // namespace campipe
