// Scaling and colour conversion of the captured picture on the graphics card:
// one video-processor set-up per size pair and format, reused and cached, switched
// off for the capturer at the first failure. The card itself sits behind
// VideoDevice; this machine has none, so capturers report no GPU frames.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace capture {

// A texture on the card; what it is belongs to the device layer.
class GpuTexture {
 public:
  virtual ~GpuTexture() = default;
};
using TextureRef = std::shared_ptr<GpuTexture>;

// Fractions of the captured picture; (0, 0, 1, 1) is all of it.
struct Region {
  float x = 0, y = 0, w = 1, h = 1;
};

struct SourceRect {
  uint32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const SourceRect&) const = default;
};

// The input pixels a region selects, at least 2 x 2; none means the whole input
// (also for an input narrower or lower than 2 pixels, which has no 2 x 2 part).
std::optional<SourceRect> source_rect(Region region, uint32_t in_width, uint32_t in_height);

// One video processor with its input copy, output texture, staging texture and views.
class VideoProcessor {
 public:
  virtual ~VideoProcessor() = default;
  // Copies `source` into the input texture and scales `src` (none: all of it) into the output.
  virtual Status blt(GpuTexture& source, std::optional<SourceRect> src) = 0;
  // Copies the output into the staging texture, maps it and hands its rows to `read`.
  virtual Status read_output(const std::function<void(const uint8_t* data, size_t row_pitch)>& read) = 0;
  // Copies the output texture into `dst`.
  virtual Status copy_output(GpuTexture& dst) = 0;
};

class VideoDevice {
 public:
  virtual ~VideoDevice() = default;
  virtual Result<std::unique_ptr<VideoProcessor>> create_processor(uint32_t in_width, uint32_t in_height,
                                                                   uint32_t out_width, uint32_t out_height,
                                                                   bool nv12) = 0;
  // An NV12 texture the hardware encoder reads.
  virtual Result<TextureRef> make_encoder_texture(uint32_t width, uint32_t height) = 0;
};

using LogFn = std::function<void(std::string_view)>;

struct GpuScaler {
  std::vector<uint8_t> buffer;               // read-back: RGB or NV12 of the output size
  std::vector<TextureRef> encoder_textures;  // empty, or three handed out in turn
  std::unique_ptr<VideoProcessor> processor;
  uint32_t in_width = 0, in_height = 0, out_width = 0, out_height = 0;
  uint64_t frames = 0;
  bool nv12 = false;

  static Result<GpuScaler> create(VideoDevice& device, uint32_t in_width, uint32_t in_height, uint32_t out_width,
                                  uint32_t out_height, bool nv12, const LogFn& log);
  Status blt(GpuTexture& source, Region region);
  size_t buffer_size() const;
};

inline constexpr size_t kScalerCache = 4;

// Appends the scaler; the oldest entries go while the cache holds more than 4.
void cache_scaler(GpuScaler scaler, std::vector<GpuScaler>& cache);

// The GPU frame state of one capturer (its scalers, their cache and gpu_allowed).
class GpuFrames {
 public:
  // No device: GPU frames are never available. An empty log writes capture.log.
  explicit GpuFrames(std::shared_ptr<VideoDevice> device, LogFn log = {});

  // The region of `gpu_copy` (width x height) scaled and read back: RGB rows of
  // out_width x 3 bytes, or NV12. Valid until the next call.
  std::optional<std::span<const uint8_t>> scaled_region(GpuTexture* gpu_copy, uint32_t width, uint32_t height,
                                                        uint32_t out_width, uint32_t out_height, bool nv12,
                                                        Region region);
  std::optional<std::span<const uint8_t>> scaled_frame(GpuTexture* gpu_copy, uint32_t width, uint32_t height,
                                                       uint32_t out_width, uint32_t out_height, bool nv12) {
    return scaled_region(gpu_copy, width, height, out_width, out_height, nv12, Region{});
  }
  // The whole picture as an NV12 texture, one of three handed out in turn.
  TextureRef gpu_texture(GpuTexture* gpu_copy, uint32_t width, uint32_t height, uint32_t out_width,
                         uint32_t out_height);

  bool has_gpu_frames() const { return gpu_allowed_ && (rgb_scaler_ || nv12_scaler_); }
  bool gpu_allowed() const { return gpu_allowed_; }
  void forbid() { switch_off(); }  // VN_NOGPU
  size_t cached() const { return cache_.size(); }

 private:
  GpuScaler* choose(uint32_t width, uint32_t height, uint32_t out_width, uint32_t out_height, bool nv12);
  void switch_off();

  std::shared_ptr<VideoDevice> device_;
  LogFn log_;
  std::optional<GpuScaler> rgb_scaler_, nv12_scaler_;
  std::vector<GpuScaler> cache_;
  bool gpu_allowed_ = true;
};

}  // namespace capture
