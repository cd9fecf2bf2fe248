/*
 * Scales a captured texture through the device's video processor, then either reads the result
 * back into CPU memory or copies it into a texture for the encoder. Both paths get their scaler
 * from choose(), which keeps one current scaler per format and moves displaced ones into a shared
 * cache. A failed set-up, scaling, read-back or copy clears gpu_allowed_, and nothing here sets it
 * again, so later requests return empty at once.
 */
#include "media/codec/gpu_scaler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "app/logs.hpp"

namespace capture {

std::optional<SourceRect> source_rect(Region r, uint32_t in_w, uint32_t in_h) {
  if (r.x <= 0.001f && r.y <= 0.001f && r.w >= 0.999f && r.h >= 0.999f) return std::nullopt;
  if (in_w < 2 || in_h < 2) return std::nullopt;
  // NaN needs its own test: std::clamp would pass it through, and converting it to an integer is
  // undefined.
  auto frac = [](float f) { return std::isnan(f) ? 0.0f : std::clamp(f, 0.0f, 1.0f); };
  auto px = [](float f, uint32_t n) { return static_cast<uint32_t>(static_cast<double>(f) * n); };
  SourceRect s;
  // Stopping 2 pixels before the edge keeps left + 2 <= in_w, which the clamp for right needs as
  // ordered bounds. With in_w 1920 and x = 1, left becomes 1918 and right 1920.
  s.left = std::min(px(frac(r.x), in_w), in_w - 2);
  s.top = std::min(px(frac(r.y), in_h), in_h - 2);
  s.right = std::clamp(s.left + px(frac(r.w), in_w), s.left + 2, in_w);
  s.bottom = std::clamp(s.top + px(frac(r.h), in_h), s.top + 2, in_h);
  return s;
}

size_t GpuScaler::buffer_size() const {
  // Widened before multiplying, so large sizes do not wrap in 32 bits. NV12 takes 1.5 bytes per
  // pixel, half of RGB: 1920x1080 gives 3110400 instead of 6220800.
  const size_t px3 = size_t{out_width} * out_height * 3;
  return nv12 ? px3 / 2 : px3;
}

Result<GpuScaler> GpuScaler::create(VideoDevice& device, uint32_t in_width, uint32_t in_height, uint32_t out_width,
                                    uint32_t out_height, bool nv12, const LogFn& log) {
  auto proc = device.create_processor(in_width, in_height, out_width, out_height, nv12);
  if (!proc) return base::fail(proc.error());
  if (!*proc) return base::fail("keine VideoProcessor");
  GpuScaler s;
  s.processor = std::move(*proc);
  s.in_width = in_width, s.in_height = in_height, s.out_width = out_width, s.out_height = out_height;
  s.nv12 = nv12;
  // buffer_size() reads the output size and nv12, so those fields must be set first.
  s.buffer.assign(s.buffer_size(), 0);
  log("gpu scaler " + std::to_string(in_width) + "x" + std::to_string(in_height) + " -> " + std::to_string(out_width) +
      "x" + std::to_string(out_height) + (nv12 ? " (NV12)" : " (RGB)"));
  return s;
}

Status GpuScaler::blt(GpuTexture& source, Region region) {
  return processor->blt(source, source_rect(region, in_width, in_height));
}

void cache_scaler(GpuScaler scaler, std::vector<GpuScaler>& cache) {
  cache.push_back(std::move(scaler));
  if (cache.size() > kScalerCache) cache.erase(cache.begin(), cache.begin() + (cache.size() - kScalerCache));
}

GpuFrames::GpuFrames(std::shared_ptr<VideoDevice> device, LogFn log)
    : device_(std::move(device)), log_(log ? std::move(log) : LogFn([](std::string_view t) { main::capture_log(t); })) {
  // Without a device this stays false, which also keeps choose() from dereferencing a null
  // device_.
  gpu_allowed_ = device_ != nullptr;
}

void GpuFrames::switch_off() {
  gpu_allowed_ = false;
  rgb_scaler_.reset();
  nv12_scaler_.reset();
  cache_.clear();
}

// Tries the current scaler, then the cache, then a new one. The returned pointer refers into the
// slot, so it is good only until that slot is replaced or reset.
GpuScaler* GpuFrames::choose(uint32_t width, uint32_t height, uint32_t out_width, uint32_t out_height, bool nv12) {
  std::optional<GpuScaler>& slot = nv12 ? nv12_scaler_ : rgb_scaler_;
  auto same = [&](const GpuScaler& s) {
    return s.nv12 == nv12 && s.in_width == width && s.in_height == height && s.out_width == out_width &&
           s.out_height == out_height;
  };
  if (slot && same(*slot)) return &*slot;
  auto it = std::find_if(cache_.begin(), cache_.end(), same);
  if (it != cache_.end()) {
    // Moved out first, because the cache changes below invalidate the iterator. Removing the hit
    // before parking the old scaler also means a full cache of 4 drops to 3 and returns to 4
    // without evicting anything.
    GpuScaler found = std::move(*it);
    // Fills the gap with the last entry instead of shifting the rest; the address test avoids
    // moving an entry onto itself.
    if (&*it != &cache_.back()) *it = std::move(cache_.back());
    cache_.pop_back();
    if (slot) cache_scaler(std::move(*slot), cache_);
    slot = std::move(found);
    return &*slot;
  }
  auto made = GpuScaler::create(*device_, width, height, out_width, out_height, nv12, log_);
  if (!made) {
    log_("gpu scaler aus: " + made.error().text());
    switch_off();
    return nullptr;
  }
  if (slot) cache_scaler(std::move(*slot), cache_);
  slot = std::move(*made);
  return &*slot;
}

std::optional<std::span<const uint8_t>> GpuFrames::scaled_region(GpuTexture* gpu_copy, uint32_t width,
                                                                 uint32_t height, uint32_t out_width,
                                                                 uint32_t out_height, bool nv12, Region region) {
  if (!gpu_allowed_ || !gpu_copy) return std::nullopt;
  if (!width || !height || !out_width || !out_height) return std::nullopt;
  GpuScaler* s = choose(width, height, out_width, out_height, nv12);
  if (!s) return std::nullopt;
  Status st = s->blt(*gpu_copy, region);
  if (st) {
    if (s->buffer.size() != s->buffer_size()) s->buffer.assign(s->buffer_size(), 0);
    st = s->processor->read_output([&](const uint8_t* data, size_t pitch) {
      const size_t w = s->out_width, h = s->out_height;
      uint8_t* out = s->buffer.data();
      if (s->nv12) {
        for (size_t y = 0; y < h; ++y) std::memcpy(out + y * w, data + y * pitch, w);
        // Source rows are pitch bytes apart, so chroma starts after h rows of pitch, while the
        // packed output has it at w * h. For w 1920, h 1080 and pitch 2048 that is offset 2211840
        // against 2073600.
        const uint8_t* uv = data + pitch * h;
        for (size_t y = 0; y < h / 2; ++y) std::memcpy(out + w * h + y * w, uv + y * pitch, w);
      } else {
        for (size_t y = 0; y < h; ++y) {
          const uint8_t* src = data + y * pitch;
          uint8_t* dst = out + y * w * 3;
          for (size_t x = 0; x < w; ++x) {
            // Swaps the first and third bytes to get RGB order and drops the fourth.
            dst[3 * x] = src[4 * x + 2];
            dst[3 * x + 1] = src[4 * x + 1];
            dst[3 * x + 2] = src[4 * x];
          }
        }
      }
    });
  }
  if (!st) {
    log_("gpu scale fehlgeschlagen: " + st.error().text());
    gpu_allowed_ = false;
    // s points into one of these two slots and must not be used after the resets.
    rgb_scaler_.reset();
    nv12_scaler_.reset();
    return std::nullopt;
  }
  return std::span<const uint8_t>(s->buffer);
}

TextureRef GpuFrames::gpu_texture(GpuTexture* gpu_copy, uint32_t width, uint32_t height, uint32_t out_width,
                                  uint32_t out_height) {
  if (!gpu_allowed_ || !gpu_copy) return nullptr;
  if (!width || !height || !out_width || !out_height) return nullptr;
  GpuScaler* s = choose(width, height, out_width, out_height, true);
  if (!s) return nullptr;
  auto fail = [&](const Error& e) -> TextureRef {
    log_("gpu frame fehlgeschlagen: " + e.text());
    gpu_allowed_ = false;
    nv12_scaler_.reset();
    return nullptr;
  };
  if (Status st = s->blt(*gpu_copy, Region{}); !st) return fail(st.error());
  // Made on first use, so a scaler that only serves read-back never allocates them. A partial set
  // is cleared on failure, keeping the list either empty or three long.
  if (s->encoder_textures.empty()) {
    for (int i = 0; i < 3; ++i) {
      auto t = device_->make_encoder_texture(s->out_width, s->out_height);
      if (!t || !*t) {
        s->encoder_textures.clear();
        return fail(t ? Error("keine Textur") : t.error());
      }
      s->encoder_textures.push_back(std::move(*t));
    }
  }
  // Cycles 0, 1, 2, 0, so a texture handed out is overwritten by the third call after it on the
  // same scaler.
  const size_t i = s->frames % 3;
  s->frames += 1;
  if (Status st = s->processor->copy_output(*s->encoder_textures[i]); !st) return fail(st.error());
  return s->encoder_textures[i];
}

}  // namespace capture

