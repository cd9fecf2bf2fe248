// The synthetic test camera: a moving pattern in NV12 or YUYV at announced
// sizes and rates, paced in real time.
// VN_TESTCAM_PICTURE names a file with a picture to show instead of the pattern: its
// width and height (32 bits each, little-endian), an NV12 picture of that size and one
// cover byte per pixel, shown scaled to the chosen size. Where the
// cover is 128 or more the picture stands still; elsewhere the picture slides to the
// left by 4 pixels a frame (a moving background behind a still person).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/test_camera.hpp"
#include "platform/v4l2_camera.hpp"

namespace camdev {

// The picture depends on the size and `n` alone. The buffer holds w * h luma bytes, then h / 2
// rows of interleaved U and V: 230400 + 115200 bytes at 640x360.
void test_pattern_nv12(uint32_t w, uint32_t h, uint64_t n, std::vector<uint8_t>& out) {
  out.resize(size_t(w) * h + size_t(w) * (h / 2));
  // The ramp ends below the square's 235: at width 640 the last column gets 16 + 218 = 234.
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) out[size_t(y) * w + x] = uint8_t(16 + uint64_t(x) * 219 / std::max(w, 1u));
  // A bright square moving left to right, a quarter down.
  uint32_t side = std::min({32u, w, h});
  // Keeps the square inside the row and the modulo below off zero. At width 640 the span is 608,
  // so the square is back at the left edge at frame 152.
  uint32_t span = w > side ? w - side : 1;
  uint32_t sx = uint32_t((n * 4) % span), sy = h / 4;
  for (uint32_t y = sy; y < std::min(h, sy + side); ++y)
    std::memset(out.data() + size_t(y) * w + sx, 235, side);
  uint8_t* c = out.data() + size_t(w) * h;
  // U grows down the rows and V along the columns, both from 64 to 191 at 640x360.
  for (uint32_t y = 0; y < h / 2; ++y)
    for (uint32_t p = 0; p < w / 2; ++p) {
      c[size_t(y) * w + 2 * p] = uint8_t(64 + uint64_t(y) * 128 / std::max(h / 2, 1u));
      c[size_t(y) * w + 2 * p + 1] = uint8_t(64 + uint64_t(p) * 128 / std::max(w / 2, 1u));
    }
}

namespace {

using namespace std::chrono;

// On equal distance the earlier entry wins, since set_format() replaces its choice only for a
// strictly smaller one.
const uint32_t kSizes[][2] = {{640, 360}, {1280, 720}, {320, 180}};
const uint32_t kRates[] = {30, 15};

// Behaves like a capture driver: the format changes only while stopped, start() sets the clock and
// read() hands out frames when they are due.
class TestCamera final : public Device {
 public:
  TestCamera() { fmt_ = make(kNV12, 640, 360, 30); }

  std::vector<NativeFormat> formats() override {
    std::vector<NativeFormat> v;
    for (uint32_t f : {kNV12, kYUYV})
      for (auto& s : kSizes)
        for (uint32_t r : kRates) v.push_back({f, s[0], s[1], r, 1});
    return v;
  }

  Result<Format> set_format(uint32_t f, uint32_t w, uint32_t h, uint32_t fps) override {
    // start() scales the picture to the current format, and put_picture() relies on that size, so
    // it must not change while running.
    if (running_) return base::fail("VIDIOC_S_FMT: " + errno_text(EBUSY));
    if (f != kNV12 && f != kYUYV) return base::fail("VIDIOC_S_FMT: " + errno_text(EINVAL));
    // Like a driver: the announced size nearest to the wish.
    const uint32_t* best = kSizes[0];
    uint64_t best_d = UINT64_MAX;
    for (auto& s : kSizes) {
      // Signed differences keep a wish below the announced size from wrapping. A wish of 800x600
      // is 160 + 240 = 400 away from 640x360 and 480 + 120 = 600 from 1280x720, so it gets
      // 640x360.
      uint64_t d = uint64_t(std::abs(int64_t(s[0]) - int64_t(w))) + uint64_t(std::abs(int64_t(s[1]) - int64_t(h)));
      if (d < best_d) best_d = d, best = s;
    }
    // 0 keeps the present rate, 1 to 20 gives 15 and anything above gives 30.
    uint32_t rate = fps == 0 ? fmt_.fps_num : (fps <= 20 ? 15 : 30);
    fmt_ = make(f, best[0], best[1], rate);
    return fmt_;
  }

  Result<Format> get_format() override { return fmt_; }

  Status start() override {
    // A second start() while running leaves the clock, the frame number and the picture alone.
    if (!running_) {
      running_ = true;
      start_ = steady_clock::now();
      n_ = 0;
      load_picture();
    }
    return base::ok();
  }

  Result<ReadResult> read(milliseconds timeout) override {
    if (!running_) return base::fail("VIDIOC_DQBUF: " + errno_text(EINVAL));
    auto interval = nanoseconds(1'000'000'000ll / std::max(fmt_.fps_num, 1u));
    // Counted from the start, not from the last frame, so late wake-ups do not add up.
    auto due = start_ + n_ * interval;
    auto now = steady_clock::now();
    // The frame is not due within the timeout: the frame number stays, and the next call waits for
    // the same frame.
    if (due > now + timeout) {
      std::this_thread::sleep_for(timeout);
      return ReadResult{};
    }
    // `now` keeps the time before this sleep, so only a late call can skip frames below. At 30
    // fps, a call one second after the start with frame 5 next goes on with frame 30.
    if (due > now) std::this_thread::sleep_for(due - now);
    // A reader that fell behind gets the current picture, not a burst.
    if (now - due > interval * 2) n_ = uint64_t((now - start_) / interval);
    // Must come before put_picture(), which writes into the buffer sized here; without a loaded
    // picture the pattern stays.
    test_pattern_nv12(fmt_.width, fmt_.height, n_, nv12_);
    put_picture();
    ++n_;
    if (fmt_.fourcc == kYUYV) {
      to_yuyv();
      return ReadResult{ReadResult::Frame, buf_, uint32_t(buf_.size())};
    }
    return ReadResult{ReadResult::Frame, nv12_, uint32_t(nv12_.size())};
  }

  void stop() override { running_ = false; }

 private:
  static Format make(uint32_t f, uint32_t w, uint32_t h, uint32_t fps) {
    Format x;
    x.fourcc = f;
    x.width = w;
    x.height = h;
    // NV12 counts the luma row only, YUYV two bytes per pixel; at 640x360 the images take 345600
    // and 460800 bytes.
    x.bytesperline = f == kYUYV ? w * 2 : w;
    x.sizeimage = f == kYUYV ? w * h * 2 : w * h * 3 / 2;
    x.fps_num = fps;
    x.fps_den = 1;
    return x;
  }

  // The file's picture at the format's size (nearest pixels); a broken file shows nothing.
  void load_picture() {
    // Emptied first, so that each early return leaves the test pattern in use.
    picture_.clear();
    plate_.clear();
    const char* path = std::getenv("VN_TESTCAM_PICTURE");
    if (!path || !*path) return;
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> b(std::istreambuf_iterator<char>(in), {});
    if (b.size() < 8) return;
    uint32_t sw = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    uint32_t sh = uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 24;
    if (sw < 2 || sh < 2 || sw > 8192 || sh > 8192) return;
    size_t sn = size_t(sw) * sh, sc = size_t(sw) * (sh / 2);
    // The length must fit exactly: a 4x2 picture needs 8 + 8 + 4 + 8 = 28 bytes. This keeps the
    // reads below inside the buffer.
    if (b.size() != 8 + sn + sc + sn) return;
    const uint8_t* sy = b.data() + 8;
    const uint8_t* suv = sy + sn;
    const uint8_t* scover = suv + sc;
    uint32_t w = fmt_.width, h = fmt_.height;
    size_t n = size_t(w) * h;
    // Luma, chroma and cover in one buffer; the cover starts at n + n / 2.
    picture_.resize(n + n / 2 + n);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        // With a file 320 wide shown at 640, column 101 takes source column 50.
        size_t from = size_t(uint64_t(y) * sh / h) * sw + size_t(uint64_t(x) * sw / w);
        picture_[size_t(y) * w + x] = sy[from];
        picture_[n + n / 2 + size_t(y) * w + x] = scover[from];
      }
    for (uint32_t r = 0; r < h / 2; ++r)
      for (uint32_t x = 0; x + 1 < w; x += 2) {
        // Scales whole U/V pairs and doubles afterwards, so the offset lands on a U byte: column
        // 102 is pair 51, source pair 25, byte 50.
        size_t from = size_t(uint64_t(r) * (sh / 2) / (h / 2)) * sw + (size_t(uint64_t(x / 2) * (sw / 2) / (w / 2)) * 2);
        picture_[n + size_t(r) * w + x] = suv[from];
        picture_[n + size_t(r) * w + x + 1] = suv[from + 1];
      }
    // The sliding background: the picture with the covered part filled from the row's
    // uncovered pixels beside it, so that no copy of the person moves behind it.
    plate_.assign(picture_.begin(), picture_.begin() + long(n + n / 2));
    const uint8_t* cover = picture_.data() + n + n / 2;
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* c = cover + size_t(y) * w;
      uint32_t first = 0;
      while (first < w && c[first] >= 128) ++first;
      // A fully covered row has nothing to fill from and stays as it is.
      if (first == w) continue;
      // Seeds the fill for a covered run at the left edge. Values 9 9 3 4 9 with the 9s covered
      // become 3 3 3 4 4.
      uint8_t last = plate_[size_t(y) * w + first];
      for (uint32_t x = 0; x < w; ++x) {
        if (c[x] < 128) last = plate_[size_t(y) * w + x];
        else plate_[size_t(y) * w + x] = last;
      }
    }
    for (uint32_t r = 0; r < h / 2; ++r) {
      // One chroma row serves two luma rows; the cover of the upper left pixel of each 2x2 block
      // decides, as in put_picture().
      const uint8_t* c = cover + size_t(2 * r) * w;
      uint8_t* uv = plate_.data() + n + size_t(r) * w;
      uint32_t first = 0;
      while (first + 1 < w && c[first] >= 128) first += 2;
      if (first + 1 >= w) continue;
      uint8_t lu = uv[first], lv = uv[first + 1];
      for (uint32_t x = 0; x + 1 < w; x += 2) {
        if (c[x] < 128) lu = uv[x], lv = uv[x + 1];
        else uv[x] = lu, uv[x + 1] = lv;
      }
    }
  }

  void put_picture() {
    if (picture_.empty()) return;
    uint32_t w = fmt_.width, h = fmt_.height;
    size_t n = size_t(w) * h;
    const uint8_t* cover = picture_.data() + n + n / 2;
    // Even, so that a shifted chroma offset still starts on a U byte. At width 640 the slide
    // starts over after 160 frames.
    uint32_t shift = w ? uint32_t((n_ * 4) % w) & ~1u : 0;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        size_t i = size_t(y) * w + x;
        // The modulo wraps the background round: at width 640 and shift 4, column 638 shows column
        // 2.
        nv12_[i] = cover[i] >= 128 ? picture_[i] : plate_[size_t(y) * w + (x + shift) % w];
      }
    for (uint32_t r = 0; r < h / 2; ++r)
      for (uint32_t x = 0; x + 1 < w; x += 2) {
        size_t c = n + size_t(r) * w;
        const auto& src = cover[size_t(2 * r) * w + x] >= 128 ? picture_ : plate_;
        uint32_t from = cover[size_t(2 * r) * w + x] >= 128 ? x : (x + shift) % w;
        nv12_[c + x] = src[c + from];
        nv12_[c + x + 1] = src[c + from + 1];
      }
  }

  // Packs two pixels as Y U Y V. Two rows share one chroma row, hence y / 2, and x = 2 fills bytes
  // 4 to 7 of its row.
  void to_yuyv() {
    uint32_t w = fmt_.width, h = fmt_.height;
    buf_.resize(size_t(w) * h * 2);
    const uint8_t* c = nv12_.data() + size_t(w) * h;
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* yr = nv12_.data() + size_t(y) * w;
      const uint8_t* cr = c + size_t(y / 2) * w;
      uint8_t* o = buf_.data() + size_t(y) * w * 2;
      for (uint32_t x = 0; x + 1 < w; x += 2) {
        o[2 * x] = yr[x];
        o[2 * x + 1] = cr[x];
        o[2 * x + 2] = yr[x + 1];
        o[2 * x + 3] = cr[x + 1];
      }
    }
  }

  Format fmt_;
  bool running_ = false;
  steady_clock::time_point start_;
  // The number of the next frame, which sets both its due time and how far things have moved.
  uint64_t n_ = 0;
  std::vector<uint8_t> nv12_, buf_, picture_, plate_;
};

class TestLayer final : public DeviceLayer {
 public:
  std::vector<DeviceInfo> devices() override { return {{kTestNode, "Ondara Testkamera", kTestNode}}; }
  Result<std::unique_ptr<Device>> open(const DeviceInfo& d) override {
    // Only the node is compared; each successful open gives a camera with its own format and
    // clock.
    if (d.node != kTestNode) return base::fail(errno_text(ENODEV));
    return std::unique_ptr<Device>(std::make_unique<TestCamera>());
  }
};

}  // namespace

std::shared_ptr<DeviceLayer> test_camera_layer() {
  // Made on the first call and shared by all callers.
  static auto layer = std::make_shared<TestLayer>();
  return layer;
}

bool test_camera_wanted() {
  const char* v = std::getenv("VN_TESTCAM");
  // Only the exact text "1" turns it on; unset or "true" does not.
  return v && std::strcmp(v, "1") == 0;
}

}  // namespace camdev
