// H.264 encoder: NV12 pictures in, access units out. The encoder is chosen from
// candidate lists in two passes, hardware encoders first, then software ones.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace h264 {

// One access unit (Annex B, parameter sets before every keyframe).
struct H264Packet {
  std::vector<uint8_t> data;
  bool key = false;
};

// Rate control modes, numbered as the codec property values.
enum class RateControl : uint32_t { Cbr = 0, PeakConstrainedVbr = 1, UnconstrainedVbr = 2 };

// What an encoder backend is asked to produce; the codec properties of one encoder.
struct EncoderSettings {
  uint32_t width = 0, height = 0;  // even, >= 32
  uint32_t fps = 0;
  uint32_t bitrate = 0;       // mean, bit/s
  uint32_t max_bitrate = 0;   // peak, bit/s; used by PeakConstrainedVbr and Cbr
  RateControl rate_control = RateControl::UnconstrainedVbr;
  uint32_t gop = 0;           // pictures between keyframes; 0: keyframes only when forced
  uint32_t b_pictures = 0;
  uint32_t max_qp = 51;
  uint32_t buffer_ms = 1000;  // depth of the rate buffer, in ms of the mean rate
  uint32_t quality = 50;      // 0..100, only a hint to backends without a matching knob
  bool high_profile = true;   // false: Main
  bool operator==(const EncoderSettings&) const = default;
};

// Opaque graphics-card objects; this build has none, so every GPU path reports that.
struct GpuDevice;
struct GpuTexture;

// One working encoder implementation behind H264Encoder.
class EncoderBackend {
 public:
  virtual ~EncoderBackend() = default;
  // One picture of the configured size; `keyframe` forces an IDR picture.
  virtual Result<std::vector<H264Packet>> encode(std::span<const uint8_t> nv12, int64_t pts, bool keyframe) = 0;
  // The same with one byte per macroblock (row by row), non-zero where the picture equals
  // the previous one; a backend may skip the analysis of those. Empty: nothing known.
  virtual Result<std::vector<H264Packet>> encode_marked(std::span<const uint8_t> nv12, int64_t pts, bool keyframe,
                                                       std::span<const uint8_t> /*unchanged*/) {
    return encode(nv12, pts, keyframe);
  }
  // The picture a decoder holds after the last access unit, as NV12 of the configured
  // size; false when the backend does not know it.
  virtual bool held_picture(std::vector<uint8_t>& /*nv12*/) const { return false; }
  // On: the caller leaves each picture unchanged until the next one has been encoded, so
  // the picture before may be read where it lies instead of from a copy.
  virtual void inputs_stay(bool /*on*/) {}
  // Applies changed settings; an error leaves the previous ones in force.
  virtual Status reconfigure(const EncoderSettings& settings) = 0;
  // One NV12 texture on the device the backend was set up with.
  virtual Result<std::vector<H264Packet>> encode_texture(const GpuTexture* /*texture*/, int64_t /*pts*/,
                                                         bool /*keyframe*/) {
    return base::fail("this encoder does not accept textures");
  }
};

// An entry of an enumeration pass: a name and the step that activates it.
struct EncoderCandidate {
  std::string name;
  std::function<Result<std::unique_ptr<EncoderBackend>>(const EncoderSettings&)> setup;
};

struct EncoderPasses {
  std::vector<EncoderCandidate> hardware;
  std::vector<EncoderCandidate> software;
};

// The encoders of this machine: no hardware pass, libx264 in the software pass.
EncoderPasses system_encoders();

class H264Encoder {
 public:
  // CPU variant: hardware candidates first, software only when none works.
  static Result<H264Encoder> open(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate);
  // The same over given candidate lists (tests use it with failing candidates).
  static Result<H264Encoder> open_from(const EncoderPasses& passes, uint32_t width, uint32_t height, uint32_t fps,
                                       uint32_t bitrate);
  // GPU variant bound to a device: hardware candidates only.
  static Result<H264Encoder> open_gpu(const GpuDevice* device, uint32_t width, uint32_t height, uint32_t fps,
                                      uint32_t bitrate);
  static Result<H264Encoder> open_gpu_from(const EncoderPasses& passes, const GpuDevice* device, uint32_t width,
                                           uint32_t height, uint32_t fps, uint32_t bitrate);

  H264Encoder(H264Encoder&&) noexcept;
  H264Encoder& operator=(H264Encoder&&) noexcept;
  ~H264Encoder();

  // The first width*height*3/2 bytes are one NV12 picture of the encoder's size.
  // `unchanged`: one byte per macroblock, non-zero where the picture equals the one
  // encoded just before; empty when that is not known.
  Result<std::vector<H264Packet>> encode_nv12(std::span<const uint8_t> nv12, std::span<const uint8_t> unchanged = {});
  Result<std::vector<H264Packet>> encode_texture(const GpuTexture* texture);
  // The caller promises to leave each picture unchanged until the next encode_nv12 has
  // returned (see EncoderBackend::inputs_stay).
  void inputs_stay(bool on) {
    if (backend_) backend_->inputs_stay(on);
  }
  // What a decoder holds after the last picture (NV12); false when the backend cannot say.
  bool held_picture(std::vector<uint8_t>& nv12) const { return backend_ && backend_->held_picture(nv12); }

  // Quality controls; failures are ignored.
  void force_keyframe();
  // Sharp pictures of a still screen: max QP 20, quality 95 and a keyframe.
  void boost_quality();
  void reset_quality();

  // Codec properties; failures are ignored.
  void set_rate_control(RateControl mode);
  void set_max_bitrate(uint32_t bits_per_second);
  void set_gop_size(uint32_t pictures);
  // How far the output may run ahead of the mean rate, in ms of it (a short buffer keeps
  // single pictures small against the path they leave on).
  void set_buffer_ms(uint32_t ms);

  const EncoderSettings& settings() const { return settings_; }
  const std::string& name() const { return name_; }
  bool hardware() const { return hardware_; }
  uint64_t frames() const { return frames_; }
  uint32_t width() const { return settings_.width; }
  uint32_t height() const { return settings_.height; }
  uint32_t fps() const { return settings_.fps; }

  struct Found;  // a working candidate, internal to the open functions

 private:
  H264Encoder() = default;
  static H264Encoder make(Found&& found, const EncoderSettings& s, bool gpu);
  void sync_settings();

  std::string name_;
  std::unique_ptr<EncoderBackend> backend_;
  EncoderSettings settings_;
  uint64_t frames_ = 0;
  bool hardware_ = false;
  EncoderSettings applied_;
  bool keyframe_pending_ = false;
  bool gpu_ = false;
};

// Size of one NV12 picture as the encoder reads it.
inline uint64_t nv12_need(uint32_t width, uint32_t height) { return uint64_t(width) * height * 3 / 2; }

}  // namespace h264
