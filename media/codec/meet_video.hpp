// Meeting video: an encoder tuned for a bounded rate and regular keyframes, a
// receiver with one decoder per incoming track, and the video quality setting.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "media/codec/h264_decoder.hpp"
#include "media/codec/h264_encoder.hpp"

namespace meetvideo {

class VideoEncoder {
 public:
  // How far the output may run ahead of the mean rate.
  static constexpr uint32_t kBufferMs = 250;
  // Peak-constrained at 1.5 x `bitrate`, a keyframe every 10 s of pictures, a rate buffer
  // of `kBufferMs`.
  static Result<VideoEncoder> create(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate);

  // NV12 of the size given at creation; the codec encodes the even-rounded part.
  Result<std::vector<h264::H264Packet>> encode_nv12(std::span<const uint8_t> nv12);

  h264::H264Encoder encoder;
  std::vector<uint8_t> nv12;  // conversion buffer for the caller
  uint64_t frames = 0;
  uint32_t width = 0, height = 0;
  // The picture (by number) coded as one extra keyframe half an interval in, from which
  // the regular ones count: every second encoder of the process has one, so that a
  // camera and a screen started together do not send their keyframes at the same moment
  // (both at once are one burst of twice the size on the path).
  std::optional<uint64_t> shifted_keyframe;

 private:
  explicit VideoEncoder(h264::H264Encoder e) : encoder(std::move(e)) {}
};

struct TrackPicture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

// Decodes the other participants' tracks; never fails towards its caller (see last_error).
// Track data comes from the network and may be anything.
class VideoReceiver {
 public:
  explicit VideoReceiver(h264::Nv12ToRgba convert) : convert_(convert) {}

  void decode(uint64_t track, std::span<const uint8_t> access_unit);
  void remove(uint64_t track);
  // Mean of (R + G + B) / 765 over the track's picture; 0 without one.
  float brightness(uint64_t track) const;

  std::string last_error;
  std::map<uint64_t, h264::H264Decoder> decoders;
  std::map<uint64_t, TrackPicture> pictures;
  std::map<uint64_t, uint64_t> counts;
  uint64_t total = 0;

 private:
  h264::Nv12ToRgba convert_;
};

enum class VideoQuality { Auto, Low, Medium, High };

std::filesystem::path quality_path();
VideoQuality load_quality();
// The word of a setting file's text ("auto" for anything unknown).
VideoQuality parse_quality(std::string_view text);

}  // namespace meetvideo
