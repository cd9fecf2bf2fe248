// A scripted capture-device layer with the interface of the V4L2 one: formats,
// padded rows, extra rows, delayed or missing frames, errors, end of stream,
// and an open that hangs until the test lets it go.
#pragma once

#include <turbojpeg.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/camera_device.hpp"
#include "platform/test_camera.hpp"
#include "platform/v4l2_camera.hpp"

namespace fakecam {

// Plays scripted cameras: Layer opens a Device with a copy of the Script whose node matches, so
// later changes to `entries` do not reach a device already open. set_format has to succeed before
// read, as it picks the nearest scripted format and fixes the row layout. Each read then times
// out, ends, fails or delivers by its counters, and make() renders the picture as NV12 before
// converting it to the chosen format. The shared `alive` count tells a test how many devices still
// exist.
struct Script {
  std::vector<camdev::NativeFormat> formats;
  uint32_t pad = 0;         // bytes added to every row (bytesperline)
  uint32_t extra_rows = 0;  // NV12: deliver this many more luma rows than the format
  int64_t end_after = -1;   // frames before the end of stream
  int64_t fail_after = -1;  // frames before read errors with `fail_errno`
  int fail_errno = ENODEV;
  // Counted from 0 over all reads, while end_after and fail_after count delivered frames only.
  // With missing = {1} and end_after = 2, reads 0 and 2 give frames, read 1 times out and read 3
  // ends the stream.
  std::set<uint64_t> missing;  // reads that time out
  std::chrono::milliseconds delay{2};
  // Content of frame n at the format's size, as packed NV12.
  std::function<void(uint32_t w, uint32_t h, uint64_t n, std::vector<uint8_t>&)> picture =
      [](uint32_t w, uint32_t h, uint64_t, std::vector<uint8_t>& out) { camdev::test_pattern_nv12(w, h, 0, out); };
};

// Declared ahead because Device::make() calls it and its body stands below the classes.
inline std::vector<uint8_t> rgb_of_nv12_approx(const std::vector<uint8_t>& nv12, uint32_t w, uint32_t h);

class Device final : public camdev::Device {
 public:
  // The counter is shared, so a device that outlives its Layer can still count itself out.
  Device(Script s, std::shared_ptr<std::atomic<int>> alive) : s_(std::move(s)), alive_(std::move(alive)) { ++*alive_; }
  ~Device() override { --*alive_; }

  std::vector<camdev::NativeFormat> formats() override { return s_.formats; }

  // Only formats with the same fourcc compete; width, height and rate differences add up with
  // equal weight, and the first wins a tie. Asked for 1000x700 at 30, 1280x720 scores 280 + 20 =
  // 300 and beats 640x480 with 360 + 220 = 580. A rate of 0 leaves the rate out.
  Result<camdev::Format> set_format(uint32_t f, uint32_t w, uint32_t h, uint32_t fps) override {
    const camdev::NativeFormat* best = nullptr;
    uint64_t best_d = UINT64_MAX;
    for (auto& n : s_.formats) {
      if (n.fourcc != f) continue;
      uint64_t d = uint64_t(std::llabs(int64_t(n.width) - w)) + uint64_t(std::llabs(int64_t(n.height) - h)) +
                   (n.fps_den && fps ? uint64_t(std::llabs(int64_t(n.fps_num / n.fps_den) - fps)) : 0);
      if (d < best_d) best_d = d, best = &n;
    }
    if (!best) return base::fail("VIDIOC_S_FMT: " + camdev::errno_text(EINVAL));
    camdev::Format x;
    x.fourcc = f;
    x.width = best->width;
    x.height = best->height;
    uint32_t bpp = f == camdev::kYUYV ? 2 : 1;
    x.bytesperline = f == camdev::kMJPG ? 0 : best->width * bpp + s_.pad;
    // NV12 at 640x480 with pad 32 has rows of 672 bytes and a size of 672 * 480 * 3 / 2 = 483840.
    // Extra rows are not announced here, so such frames are longer than sizeimage. MJPG reports 0
    // for both values.
    x.sizeimage = f == camdev::kNV12 ? x.bytesperline * best->height * 3 / 2 : x.bytesperline * best->height;
    x.fps_num = best->fps_num;
    x.fps_den = best->fps_den;
    fmt_ = x;
    return x;
  }
  Result<camdev::Format> get_format() override {
    if (!fmt_) return base::fail("VIDIOC_G_FMT: " + camdev::errno_text(EINVAL));
    return *fmt_;
  }
  Status start() override {
    started = true;
    return base::ok();
  }

  Result<camdev::ReadResult> read(std::chrono::milliseconds timeout) override {
    if (!fmt_) return base::fail("VIDIOC_DQBUF: " + camdev::errno_text(EINVAL));
    uint64_t k = reads_++;
    if (s_.missing.count(k)) {
      // Waits 5 ms at most, so a scripted timeout does not cost the test the caller's whole limit.
      std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(5)));
      return camdev::ReadResult{};
    }
    std::this_thread::sleep_for(s_.delay);
    // The frame counter stands still from here on, so later reads end the same way. When both
    // limits are reached, the end of stream wins over the error.
    if (s_.end_after >= 0 && int64_t(n_) >= s_.end_after) return camdev::ReadResult{camdev::ReadResult::EndOfStream, {}, 0};
    if (s_.fail_after >= 0 && int64_t(n_) >= s_.fail_after)
      return base::fail("VIDIOC_DQBUF: " + camdev::errno_text(s_.fail_errno));
    make(n_++);
    return camdev::ReadResult{camdev::ReadResult::Frame, buf_, uint32_t(used_)};
  }
  void stop() override { started = false; }

  bool started = false;

 private:
  void make(uint64_t n) {
    const auto& f = *fmt_;
    uint32_t w = f.width, h = f.height + (f.fourcc == camdev::kNV12 ? s_.extra_rows : 0);
    // The picture is asked for with the extra rows included, and must fill w * h * 3 / 2 bytes:
    // the copies below do not check its size.
    s_.picture(w, h, n, pic_);
    if (f.fourcc == camdev::kNV12) {
      uint32_t P = f.bytesperline;
      // Padding and tail keep 0xEE, so a reader that takes the stride or length wrong sees junk
      // instead of picture. used_ leaves the 64 spare bytes out.
      buf_.assign(size_t(P) * h * 3 / 2 + 64, 0xEE);  // spare room past the picture, like a driver's buffer
      for (uint32_t y = 0; y < h; ++y) std::memcpy(buf_.data() + size_t(y) * P, pic_.data() + size_t(y) * w, w);
      // Chroma starts after h padded luma rows, extra ones included, and has half as many rows of
      // interleaved U and V.
      for (uint32_t y = 0; y < h / 2; ++y)
        std::memcpy(buf_.data() + size_t(P) * h + size_t(y) * P, pic_.data() + size_t(w) * h + size_t(y) * w, w);
      used_ = size_t(P) * h * 3 / 2;
    } else if (f.fourcc == camdev::kYUYV) {
      uint32_t P = f.bytesperline;
      buf_.assign(size_t(P) * h, 0xEE);
      const uint8_t* c = pic_.data() + size_t(w) * h;
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x + 1 < w; x += 2) {
          // Two pixels share four bytes in the order Y, U, Y, V. x is even, so c[x] is U and c[x +
          // 1] is V; row y / 2 serves two picture rows.
          uint8_t* o = buf_.data() + size_t(y) * P + 2 * x;
          o[0] = pic_[size_t(y) * w + x];
          o[1] = c[size_t(y / 2) * w + x];
          o[2] = pic_[size_t(y) * w + x + 1];
          o[3] = c[size_t(y / 2) * w + x + 1];
        }
      used_ = buf_.size();
    } else {
      auto rgb = rgb_of_nv12_approx(pic_, w, h);
      tjhandle tj = tjInitCompress();
      unsigned char* jpg = nullptr;
      unsigned long len = 0;
      tjCompress2(tj, rgb.data(), int(w), int(w) * 3, int(h), TJPF_RGB, &jpg, &len, TJSAMP_420, 95, 0);
      buf_.assign(jpg, jpg + len);
      // Zero bytes follow the JPEG, as in a buffer larger than its content; used_ marks the real
      // end.
      buf_.resize(len + 256);
      used_ = len;
      tjFree(jpg);
      tjDestroy(tj);
    }
  }

  Script s_;
  std::shared_ptr<std::atomic<int>> alive_;
  std::optional<camdev::Format> fmt_;
  uint64_t n_ = 0, reads_ = 0;
  std::vector<uint8_t> pic_, buf_;
  size_t used_ = 0;
};

class Layer final : public camdev::DeviceLayer {
 public:
  struct Entry {
    camdev::DeviceInfo info;
    Script script;
  };
  std::vector<Entry> entries;
  bool hang = false;  // open waits until release_hang()
  std::shared_ptr<std::atomic<int>> alive = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> opens{0};

  std::vector<camdev::DeviceInfo> devices() override {
    std::vector<camdev::DeviceInfo> v;
    for (auto& e : entries) v.push_back(e.info);
    return v;
  }
  // `opens` rises before the wait, so a test can see that a hanging open has begun. Entries are
  // searched only after the release, and an unknown node gives ENODEV.
  Result<std::unique_ptr<camdev::Device>> open(const camdev::DeviceInfo& d) override {
    ++opens;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !hang; });
    }
    for (auto& e : entries)
      if (e.info.node == d.node) return std::unique_ptr<camdev::Device>(std::make_unique<Device>(e.script, alive));
    return base::fail(camdev::errno_text(ENODEV));
  }
  void release_hang() {
    {
      // `hang` changes under the mutex the waiting open checks it with, so the wake-up cannot be
      // lost.
      std::lock_guard lk(mu_);
      hang = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// BT.601 studio-range back to RGB, enough to feed the JPEG encoder.
inline std::vector<uint8_t> rgb_of_nv12_approx(const std::vector<uint8_t>& nv12, uint32_t w, uint32_t h) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  // Adding 0.5 before the cut to an integer rounds to nearest: luma 235 gives 1.164 * 219 = 254.9,
  // stored as 255.
  auto clamp = [](double v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v + 0.5); };
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      double Y = 1.164 * (nv12[size_t(y) * w + x] - 16);
      // Clearing the lowest bit of x finds the U of its pair: pixels 4 and 5 both read U at offset
      // 4 and V at 5.
      const uint8_t* c = nv12.data() + size_t(w) * h + size_t(y / 2) * w + (x & ~1u);
      double U = c[0] - 128.0, V = c[1] - 128.0;
      uint8_t* o = rgb.data() + (size_t(y) * w + x) * 3;
      o[0] = clamp(Y + 1.596 * V);
      o[1] = clamp(Y - 0.392 * U - 0.813 * V);
      o[2] = clamp(Y + 2.017 * U);
    }
  return rgb;
}

inline camdev::NativeFormat fmt(uint32_t fourcc, uint32_t w, uint32_t h, uint32_t fps = 30) {
  return {fourcc, w, h, fps, 1};
}

}  // namespace fakecam
