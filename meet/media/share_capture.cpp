/*
 * Captures a monitor or window on its own thread and leaves NV12 pictures in ShareShared, a
 * one-picture slot that the meeting side empties. spawn_capture starts the thread and waits for
 * its first answer with description and output size; after that CaptureLoop repeats passes that
 * grab, crop, scale, draw the pointer and publish. Crop, status and picture have a mutex each,
 * while stop and ended are flags that carry the end of the thread in both directions. The thread
 * is detached, so dropping a ShareCapture asks it to stop but does not wait.
 */
#include "meet/media/share_capture.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <thread>

#include "app/i18n.hpp"
#include "base/thread.hpp"
#include "host/hostbar.hpp"
#include "host/pointer_session.hpp"
#include "base/text_format.hpp"
#include "media/capture/backend.hpp"
#include "media/capture/monitors.hpp"
#include "media/capture/window.hpp"
#include "media/codec/colour_convert.hpp"

namespace meetschirm {

using namespace std::chrono_literals;

void ShareShared::set_status(std::string s) {
  std::lock_guard lk(status_mu);
  status = std::move(s);
}

std::string ShareShared::get_status() {
  std::lock_guard lk(status_mu);
  return status;
}

// The exchange empties the slot, so a picture is handed out at most once.
std::optional<SharePicture> ShareShared::take_picture() {
  std::lock_guard lk(picture_mu);
  return std::exchange(picture, std::nullopt);
}

CropRect ShareShared::get_crop() {
  std::lock_guard lk(crop_mu);
  return crop;
}

void ShareShared::set_crop(const CropRect& c) {
  std::lock_guard lk(crop_mu);
  crop = c;
}

ShareCapture::ShareCapture(SourceKind kind, uint64_t target, std::string description,
                           std::shared_ptr<ShareShared> shared, uint32_t width, uint32_t height)
    : kind(kind), target(target), description(std::move(description)), shared(std::move(shared)), width(width),
      height(height) {}

// Stops the thread this object held before taking over the other one. The source is left with a
// null shared pointer, so its destructor stops nothing.
ShareCapture& ShareCapture::operator=(ShareCapture&& o) noexcept {
  if (this != &o) {
    if (shared) shared->stop = true;
    kind = o.kind;
    target = o.target;
    description = std::move(o.description);
    shared = std::move(o.shared);
    width = o.width;
    height = o.height;
  }
  return *this;
}

// Sets only the flag. The thread holds its own reference to the shared state, which therefore
// outlives this object if needed.
ShareCapture::~ShareCapture() {
  if (shared) shared->stop = true;
}

// Fits a size into the limits, keeps the proportions and does not enlarge. 3440 x 1440 into 1920 x
// 1080 scales by 0.558: the height becomes 803.7, rounded to 804, so the result is 1920 x 804.
std::pair<uint32_t, uint32_t> output_size(uint32_t w, uint32_t h, uint32_t max_w, uint32_t max_h) {
  if (w < 2 || h < 2) return {2, 2};
  const double qw = double(max_w) / w, qh = double(max_h) / h;
  const double s = std::min(std::min(qw, qh), 1.0);
  auto side = [&](uint32_t v) {
    // Clears the lowest bit because NV12 stores colour for 2 x 2 blocks and needs even sides; 1367
    // becomes 1366.
    auto r = static_cast<uint32_t>(std::round(v * s)) & ~1u;
    return r == 0 ? 2u : r;
  };
  return {side(w), side(h)};
}

namespace {

// fmax returns the other operand for NaN, so a NaN from the crop becomes 0 instead of reaching an
// integer cast.
float clamp01(float v) { return std::fmin(std::fmax(v, 0.0f), 1.0f); }

// Source ranges of every output column or row: [start, end), at least one, never past the crop.
void spans(uint32_t origin, uint32_t extent, uint32_t out, std::vector<uint32_t>& start, std::vector<uint32_t>& end) {
  start.resize(out);
  end.resize(out);
  for (uint32_t j = 0; j < out; ++j) {
    // Five source columns into two give [0, 2) and [2, 5). When enlarging, two into four give [0,
    // 1), [0, 1), [1, 2), [1, 2). The 64-bit product keeps large extents from overflowing.
    uint32_t a = static_cast<uint32_t>(uint64_t(j) * extent / out);
    uint32_t b = static_cast<uint32_t>(uint64_t(j + 1) * extent / out);
    if (b <= a) b = a + 1;
    b = std::min(b, extent);
    start[j] = origin + a;
    end[j] = origin + b;
  }
}

// floor(sum / count) through a multiplication where that is exact (count below 4096, sums
// of at most 255 * count), a division otherwise.
struct Divider {
  // Holds 2^32 / count rounded up; 0 marks the division path. For count 6 it is 715827883, and a
  // sum of 17 gives 2 after the shift, the same as 17 / 6.
  uint64_t magic = 0;
  uint32_t count = 1;
  explicit Divider(uint32_t c) : magic(c < 4096 ? ((uint64_t{1} << 32) + c - 1) / c : 0), count(c) {}
  uint32_t operator()(uint32_t sum) const {
    return magic ? static_cast<uint32_t>((uint64_t(sum) * magic) >> 32) : sum / count;
  }
};

}  // namespace

// Turns fractions into a pixel rectangle of at least 2 x 2 inside the frame. On 1920 x 1080 a crop
// of x 0.25, y 0.5, w 0.5, h 0.5 becomes 960 x 540 at (480, 540). w and h must be at least 2,
// otherwise the unsigned subtractions wrap; the callers check this first.
PixelCrop pixel_crop(const CropRect& c, uint32_t w, uint32_t h) {
  const float x = clamp01(c.x), y = clamp01(c.y), cw = clamp01(c.w), ch = clamp01(c.h);
  PixelCrop p;
  p.x0 = std::min(static_cast<uint32_t>(x * w), w - 2);
  p.y0 = std::min(static_cast<uint32_t>(y * h), h - 2);
  // x0 is at most w - 2, so at least two columns remain: with x = 1 the crop is the last two
  // columns.
  p.cw = std::min(std::max(static_cast<uint32_t>(cw * w), 2u), w - p.x0);
  p.ch = std::min(std::max(static_cast<uint32_t>(ch * h), 2u), h - p.y0);
  return p;
}

namespace {

// One output row from the column sums of its source rows (4 bytes a source pixel):
// every output pixel takes `kx` columns (0: each its own count) and divides by its count.
template <uint32_t Kx>
void reduce_row(const uint32_t* acc, const std::vector<uint32_t>& xs, const std::vector<uint32_t>& xe, uint32_t x0,
                uint32_t ow, uint32_t rows, int ri, int bi, uint8_t* out) {
  Divider div(Kx ? Kx * rows : 1);
  // For Kx 0 the zero differs from every real count, so the first pixel sets up its own divider.
  uint32_t last = Kx ? Kx * rows : 0;
  for (uint32_t i = 0; i < ow; ++i) {
    // acc begins at the crop's left edge while xs counts from the frame's, hence the subtraction
    // of x0.
    const uint32_t* a = acc + size_t{xs[i] - x0} * 4;
    uint32_t r = 0, g = 0, b = 0;
    const uint32_t cols = Kx ? Kx : xe[i] - xs[i];
    if constexpr (Kx == 0) {
      // Neighbouring pixels often share a count, so the divider is rebuilt only when the count
      // changes.
      if (cols * rows != last) {
        last = cols * rows;
        div = Divider(last);
      }
    }
    for (uint32_t k = 0; k < cols; ++k, a += 4) {
      r += a[ri];
      g += a[1];
      b += a[bi];
    }
    // The output is in R, G, B order for both byte orders of the source.
    out[i * 3] = static_cast<uint8_t>(div(r));
    out[i * 3 + 1] = static_cast<uint8_t>(div(g));
    out[i * 3 + 2] = static_cast<uint8_t>(div(b));
  }
}

// The common 2:1 case (a 3840 x 2160 screen into 1920 x 1080): each output pixel is
// the mean of a 2 x 2 block, a division by 4 that is a shift. One clone set per byte
// order: clang does not clone templates.
template <bool Bgra>
[[gnu::always_inline]] inline void half_row(const uint8_t* r0, const uint8_t* r1, uint32_t ow, uint8_t* out) {
  constexpr int ri = Bgra ? 2 : 0, bi = Bgra ? 0 : 2;
  for (uint32_t i = 0; i < ow; ++i) {
    const uint8_t* a = r0 + 8 * size_t{i};
    const uint8_t* b = r1 + 8 * size_t{i};
    // The shift drops the fraction: 10, 11, 12 and 14 sum to 47 and give 11, the same rounding
    // down as in Divider.
    out[3 * size_t{i}] = static_cast<uint8_t>((a[ri] + a[ri + 4] + b[ri] + b[ri + 4]) >> 2);
    out[3 * size_t{i} + 1] = static_cast<uint8_t>((a[1] + a[5] + b[1] + b[5]) >> 2);
    out[3 * size_t{i} + 2] = static_cast<uint8_t>((a[bi] + a[bi + 4] + b[bi] + b[bi + 4]) >> 2);
  }
}

__attribute__((target_clones("avx2", "default"))) void half_row_bgra(const uint8_t* r0, const uint8_t* r1, uint32_t ow,
                                                                      uint8_t* out) {
  half_row<true>(r0, r1, ow, out);
}

__attribute__((target_clones("avx2", "default"))) void half_row_rgba(const uint8_t* r0, const uint8_t* r1, uint32_t ow,
                                                                      uint8_t* out) {
  half_row<false>(r0, r1, ow, out);
}

// Overwrites the sums with the first source row, so acc needs no clearing between output rows;
// add_row adds the remaining rows.
__attribute__((target_clones("avx2", "default"))) void widen_row(const uint8_t* src, size_t n, uint32_t* acc) {
  for (size_t k = 0; k < n; ++k) acc[k] = src[k];
}

__attribute__((target_clones("avx2", "default"))) void add_row(const uint8_t* src, size_t n, uint32_t* acc) {
  for (size_t k = 0; k < n; ++k) acc[k] += src[k];
}

}  // namespace

namespace {

// Every output pixel the mean of a 2 x 2 block of the frame.
bool halves(const std::vector<uint32_t>& xs, const std::vector<uint32_t>& xe, const std::vector<uint32_t>& ys,
            const std::vector<uint32_t>& ye) {
  for (size_t i = 0; i < xs.size(); ++i)
    if (xe[i] - xs[i] != 2) return false;
  for (size_t j = 0; j < ys.size(); ++j)
    if (ye[j] - ys[j] != 2) return false;
  return true;
}

}  // namespace

// Crops and scales a frame straight to NV12 when it is exactly halved, and otherwise goes through
// crop_and_scale and an RGB picture in rgb. A false return means that the sizes or the pixel
// buffer do not fit.
bool crop_and_scale_nv12(const capture::CapturedFrame& f, const CropRect& crop, uint32_t ow, uint32_t oh,
                         std::vector<uint8_t>& rgb, std::vector<uint8_t>& nv12) {
  const uint32_t W = f.width, H = f.height;
  // Runs before pixel_crop, which relies on sides of at least 2, and makes sure that the buffer
  // holds every row addressed below.
  if (W < 2 || H < 2 || ow < 2 || oh < 2 || f.pixels.size() < size_t{W} * H * 4) return false;
  const PixelCrop p = pixel_crop(crop, W, H);
  // Kept per thread so that their memory is reused from one picture to the next.
  thread_local std::vector<uint32_t> xs, xe, ys, ye;
  spans(p.x0, p.cw, ow, xs, xe);
  spans(p.y0, p.ch, oh, ys, ye);
  // The direct path works on pairs of output rows and shares colour between pixel pairs, so it
  // needs even sides as well as 2 x 2 blocks.
  if ((ow & 1) || (oh & 1) || !halves(xs, xe, ys, ye)) {
    if (!crop_and_scale(f, crop, ow, oh, rgb)) return false;
    h264::rgb_to_nv12(rgb, ow, oh, nv12);
    return true;
  }
  const size_t px = size_t{ow} * oh;
  nv12.resize(h264::nv12_size(ow, oh));
  const size_t stride = size_t{W} * 4;
  for (uint32_t j = 0; j < oh; j += 2) {
    // Output rows j and j + 1 come from four consecutive source rows.
    const uint8_t* top = f.pixels.data() + size_t{ys[j]} * stride + size_t{p.x0} * 4;
    // Writes two luma rows and the one colour row they share. For j = 2 these are luma rows 2 and
    // 3 and colour row 1, with the colour plane starting px bytes into the buffer.
    h264::half_pixels_to_nv12_rows(top, stride, f.bgra, ow, nv12.data() + size_t{j} * ow,
                                   nv12.data() + size_t{j + 1} * ow, nv12.data() + px + size_t{j / 2} * ow);
  }
  return true;
}

// Averages the source block behind each output pixel into RGB. The source rows of an output row
// are first summed per column, then reduce_row sums the columns and divides once per channel.
bool crop_and_scale(const capture::CapturedFrame& f, const CropRect& crop, uint32_t ow, uint32_t oh,
                    std::vector<uint8_t>& rgb) {
  const uint32_t W = f.width, H = f.height;
  if (W < 2 || H < 2 || ow < 2 || oh < 2 || f.pixels.size() < size_t{W} * H * 4) return false;
  const PixelCrop p = pixel_crop(crop, W, H);
  thread_local std::vector<uint32_t> xs, xe, ys, ye, acc;
  spans(p.x0, p.cw, ow, xs, xe);
  spans(p.y0, p.ch, oh, ys, ye);
  rgb.resize(size_t{ow} * oh * 3);
  // Sums per source column over the rows of one output row, in the frame's own byte
  // order: a plain widening add that the compiler vectorises.
  const size_t lane = size_t{p.cw} * 4;
  acc.resize(lane);
  const int ri = f.bgra ? 2 : 0, bi = f.bgra ? 0 : 2;
  // Columns an output pixel covers: the same for all when the crop divides evenly.
  uint32_t kx = xe[0] - xs[0];
  // Unequal widths turn kx to 0: five columns into two cover 2 and 3, so reduce_row has to count
  // for each pixel.
  for (uint32_t i = 1; i < ow && kx; ++i)
    if (xe[i] - xs[i] != kx) kx = 0;
  bool two_rows = true;
  for (uint32_t j = 0; j < oh && two_rows; ++j) two_rows = ye[j] - ys[j] == 2;
  // Both directions must cover exactly two source pixels, because half_row reads a fixed 2 x 2
  // block.
  if (kx == 2 && two_rows) {
    for (uint32_t j = 0; j < oh; ++j) {
      const uint8_t* r0 = f.pixels.data() + (size_t{ys[j]} * W + p.x0) * 4;
      uint8_t* out = rgb.data() + size_t{j} * ow * 3;
      f.bgra ? half_row_bgra(r0, r0 + size_t{W} * 4, ow, out) : half_row_rgba(r0, r0 + size_t{W} * 4, ow, out);
    }
    return true;
  }
  for (uint32_t j = 0; j < oh; ++j) {
    uint32_t* a = acc.data();
    widen_row(f.pixels.data() + (size_t{ys[j]} * W + p.x0) * 4, lane, a);
    for (uint32_t sy = ys[j] + 1; sy < ye[j]; ++sy) add_row(f.pixels.data() + (size_t{sy} * W + p.x0) * 4, lane, a);
    const uint32_t rows = ye[j] - ys[j];
    uint8_t* out = rgb.data() + size_t{j} * ow * 3;
    // Equal widths of 3 or more also take the general version, which reads each width from xs and
    // xe.
    switch (kx) {
      case 1: reduce_row<1>(a, xs, xe, p.x0, ow, rows, ri, bi, out); break;
      case 2: reduce_row<2>(a, xs, xe, p.x0, ow, rows, ri, bi, out); break;
      default: reduce_row<0>(a, xs, xe, p.x0, ow, rows, ri, bi, out); break;
    }
  }
  return true;
}

// Draws an arrow with its tip at the pointer into an NV12 picture that already shows the crop. fx
// and fy are fractions of the whole source, like the crop, so they are first mapped into the
// cropped part.
void draw_pointer(std::span<uint8_t> nv12, uint32_t width, uint32_t height, const CropRect& crop, float fx,
                  float fy) {
  if (width == 0 || height == 0 || nv12.size() < size_t{width} * height * 3 / 2) return;
  // Written as a negated in-range test so that a NaN position also returns here.
  if (!(fx >= crop.x && fx <= crop.x + crop.w && fy >= crop.y && fy <= crop.y + crop.h)) return;
  // The arrow grows as the crop narrows: 22 pixels for the full width, 44 for half, and at a
  // quarter the computed 88 is held at 60.
  const double size = std::clamp(22.0 / std::max(double(crop.w), 0.05), 18.0, 60.0);
  const double s = size / 19.0;
  // With a width of 1920, crop x 0.25 and w 0.5, a pointer at 0.5 lands on column 960.
  const double tx = std::trunc(width * (double(fx) - crop.x) / std::max(double(crop.w), 0.0001));
  const double ty = std::trunc(height * (double(fy) - crop.y) / std::max(double(crop.h), 0.0001));
  if (!std::isfinite(tx) || !std::isfinite(ty)) return;
  // The outline in its own units, tip first; the last point is joined back to the first.
  static constexpr std::array<std::pair<double, double>, 7> kArrow{
      {{0, 0}, {0, 16}, {3.6, 12.4}, {6.2, 18.4}, {8.6, 17.4}, {6.0, 11.6}, {11.0, 11.6}}};
  std::array<std::pair<double, double>, 7> pts;
  double lo = 1e300, hi = -1e300;
  for (size_t i = 0; i < kArrow.size(); ++i) {
    pts[i] = {static_cast<int32_t>(tx) + kArrow[i].first * s, static_cast<int32_t>(ty) + kArrow[i].second * s};
    lo = std::min(lo, pts[i].second);
    hi = std::max(hi, pts[i].second);
  }
  // Clips the rows to the picture, so an arrow at the lower edge is cut off rather than written
  // past the luma plane.
  const int64_t r0 = std::max<int64_t>(static_cast<int64_t>(std::floor(lo)), 0);
  const int64_t r1 = std::min<int64_t>(static_cast<int64_t>(std::ceil(hi)), int64_t{height} - 1);
  uint8_t* luma = nv12.data();
  uint8_t* chroma = nv12.data() + size_t{width} * height;
  const size_t chroma_size = nv12.size() - size_t{width} * height;
  // Fills the outline row by row: it collects where the edges cross the middle of the row, sorts
  // the crossings and paints between each pair. e widens every span to the left and right.
  auto paint = [&](double e, uint8_t value) {
    for (int64_t r = r0; r <= r1; ++r) {
      const double sample = r + 0.5;
      std::array<double, 7> xs{};
      size_t n = 0;
      for (size_t i = 0; i < pts.size(); ++i) {
        const auto& a = pts[i];
        const auto& b = pts[(i + 1) % pts.size()];
        // One end is inclusive and the other exclusive, so a corner on the sample line is not
        // counted twice where the outline passes through it. Horizontal edges drop out, which
        // keeps the division below from dividing by zero.
        const bool brackets = (a.second <= sample && b.second > sample) || (b.second <= sample && a.second > sample);
        if (!brackets) continue;
        xs[n++] = a.first + (sample - a.second) * (b.first - a.first) / (b.second - a.second);
      }
      for (size_t a = 1; a < n; ++a)  // at most 7 crossings
        for (size_t b = a; b > 0 && xs[b - 1] > xs[b]; --b) std::swap(xs[b - 1], xs[b]);
      for (size_t k = 0; k + 1 < n; k += 2) {
        const double c0 = std::max(std::floor(xs[k] - e), 0.0);
        const double c1 = std::min(std::ceil(xs[k + 1] + e), double(width) - 1);
        for (int64_t c = static_cast<int64_t>(c0); c <= static_cast<int64_t>(c1); ++c) {
          luma[size_t(r) * width + size_t(c)] = value;
          // One colour pair serves a 2 x 2 block: row 5, column 7 uses colour row 2, bytes 6 and
          // 7. The value 128 in both makes the block grey.
          const size_t ci = size_t(r / 2) * width + (size_t(c) & ~size_t{1});
          if (ci + 1 < chroma_size) {
            chroma[ci] = 128;
            chroma[ci + 1] = 128;
          }
        }
      }
    }
  };
  // The widened dark shape comes first and the light one over it, which leaves a dark rim; in the
  // other order the rim would cover the arrow.
  paint(std::max(s, 1.0) * 1.6, 16);
  paint(0, 235);
}

// Turns the rate into a wait per pass: 20 pictures a second give 50 ms, a rate of 0 counts as 1
// and gives 1000 ms, and very high rates stop at 8 ms.
CaptureLoop::CaptureLoop(std::unique_ptr<capture::Capturer> cap, SourceKind kind, uint64_t target,
                         std::shared_ptr<ShareShared> shared, CaptureEnv env, uint32_t width, uint32_t height,
                         uint32_t rate)
    : cap_(std::move(cap)), kind_(kind), target_(target), shared_(std::move(shared)), env_(std::move(env)),
      width_(width), height_(height), wait_ms_(std::max<uint32_t>(1000 / std::max<uint32_t>(rate, 1), 8)) {
  if (!env_.clock) env_.clock = base::system_clock();
  last_publish_ = env_.clock->now();
}

// Makes one picture from the capturer's current frame and publishes it. The crop is read once, so
// scaling and pointer refer to the same region even if set_crop runs meanwhile.
void CaptureLoop::produce() {
  const CropRect crop = shared_->get_crop();
  const size_t need = size_t{width_} * height_ * 3 / 2;
  auto scaled = cap_->scaled_region(width_, height_, true, capture::RegionF{crop.x, crop.y, crop.w, crop.h});
  // The capturer's own scaling is used when it delivers enough bytes; otherwise the raw frame is
  // scaled here.
  if (scaled && scaled->size() >= need) {
    nv12_.assign(scaled->begin(), scaled->begin() + static_cast<ptrdiff_t>(need));
  } else {
    // The raw picture: the scaling reads colour only, and the capture need not copy it first.
    if (!crop_and_scale_nv12(cap_->raw_frame(), crop, width_, height_, rgb_, nv12_)) return;
  }
  if (nv12_.size() >= need && env_.cursor) {
    // Drawn after scaling, so the arrow's size does not depend on the source resolution.
    if (auto at = env_.cursor(kind_, target_)) draw_pointer(nv12_, width_, height_, crop, at->first, at->second);
  }
  const auto now = env_.clock->now();
  last_publish_ = now;
  shared_->pictures.fetch_add(1);
  std::lock_guard lk(shared_->picture_mu);
  // Copies the picture, so nv12_ keeps its memory for the next round, and replaces one that nobody
  // has taken yet.
  shared_->picture = SharePicture{nv12_, now, width_, height_};
}

// One round of the capture thread; false ends the thread. The stop flag is checked at the start
// and again before returning, so a stop takes effect after at most the current pass.
bool CaptureLoop::pass() {
  if (shared_->stop.load()) return false;
  auto& clock = *env_.clock;
  const auto started = clock.now();
  const auto period = std::chrono::milliseconds(wait_ms_);
  switch (cap_->next_frame(wait_ms_)) {
    case capture::GrabOutcome::Unchanged:
      // A still source is published again after kRepeatAfter, which is also how a new crop or a
      // moved pointer shows up without a new frame.
      if (clock.now() - last_publish_ >= kRepeatAfter) produce();
      break;
    case capture::GrabOutcome::NewFrame: produce(); break;
    // Reopens the source once. Success goes on with the same output size, because the encoder was
    // opened for it; failure leaves a status text and ends the loop.
    case capture::GrabOutcome::Lost: {
      ++losses_;
      shared_->set_status(base::fmt("Aufnahme abgerissen ({}. Mal) - neu geoeffnet", losses_));
      auto again = env_.open ? env_.open(kind_, target_) : Result<std::unique_ptr<capture::Capturer>>(
                                                               std::unexpected(base::Error("no capture")));
      if (!again || !*again) {
        shared_->set_status(std::string(kind_ == SourceKind::Window
                                            ? i18n::tr_literal("Das geteilte Fenster ist weg")
                                            : i18n::tr_literal("Bildschirm nicht mehr aufnehmbar")));
        return false;
      }
      cap_ = std::move(*again);
      clock.sleep_for(kReopenPause);
      return !shared_->stop.load();
    }
  }
  // Capturers that do not wait for a change answer at once: without this the thread would
  // re-scale the same picture as fast as the processor allows.
  const auto spent = clock.now() - started;
  // With a period of 50 ms and 12 ms spent, the thread sleeps for the remaining 38 ms.
  if (spent < period) clock.sleep_for(period - spent);
  return !shared_->stop.load();
}

std::string thread_error(std::string_view os_error) { return "Bildschirmfaden: " + std::string(os_error); }

// The thread's body: opens the source, answers once with the error or with description and size,
// and then turns the loop until a pass returns false.
void capture_thread(SourceKind kind, uint64_t target, std::function<bool(Result<FirstAnswer>)> answer,
                    std::shared_ptr<ShareShared> shared, CaptureEnv env, uint32_t max_w, uint32_t max_h,
                    uint32_t rate) {
  // Sets ended on every way out. It is declared before the capturer and the loop and so destroyed
  // after them: once ended is true, the capturer has been released.
  struct EndGuard {
    ShareShared& s;
    ~EndGuard() { s.ended = true; }
  } guard{*shared};
  hostside::ensure_per_monitor_dpi();
  if (!env.clock) env.clock = base::system_clock();
  auto cap = env.open ? env.open(kind, target)
                      : Result<std::unique_ptr<capture::Capturer>>(std::unexpected(base::Error("no capture")));
  if (!cap || !*cap) {
    answer(std::unexpected(base::Error(std::string(kind == SourceKind::Window
                                                       ? i18n::tr_literal("dieses Fenster lässt sich nicht aufnehmen")
                                                       : i18n::tr_literal("kein Bildschirm aufnehmbar")))));
    return;
  }
  const auto [w, h] = (*cap)->size();
  const auto [ow, oh] = output_size(w, h, max_w, max_h);
  const std::string name = env.source_name ? env.source_name(kind, target) : std::string();
  std::string desc = base::fmt("{} ({}x{} -> {}x{}, {})", name, w, h, ow, oh, (*cap)->name());
  // A false answer means that the starter has given up waiting, so no capture begins.
  if (!answer(FirstAnswer{std::move(desc), ow, oh})) return;
  CaptureLoop loop(std::move(*cap), kind, target, shared, env, ow, oh, rate);
  while (loop.pass()) {
  }
}

namespace {

// Passes the first answer from the capture thread to spawn_capture; mu guards all three fields
// below.
struct AnswerSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<FirstAnswer>> value;
  bool gone = false;       // the thread ended without answering
  bool abandoned = false;  // nobody waits any more
};

}  // namespace

// Starts the capture thread and waits at most limit for its answer. On success the returned
// ShareCapture owns the running capture; on a timeout the thread is told to stop and an error is
// returned.
Result<ShareCapture> spawn_capture(SourceKind kind, uint64_t target, CaptureEnv env, std::chrono::milliseconds limit) {
  auto shared = std::make_shared<ShareShared>();
  auto slot = std::make_shared<AnswerSlot>();
  auto answer = [slot](Result<FirstAnswer> r) {
    std::lock_guard lk(slot->mu);
    // Checked under the same lock that sets abandoned, so an answer is either seen by the waiting
    // side or refused.
    if (slot->abandoned) return false;
    slot->value = std::move(r);
    slot->cv.notify_all();
    return true;
  };
  try {
    std::thread([kind, target, answer, shared, env, slot]() mutable {
      base::set_current_thread_name("meetschirm");
      capture_thread(kind, target, answer, shared, std::move(env));
      std::lock_guard lk(slot->mu);
      // Wakes the waiting side at once if the thread ended without an answer, instead of letting
      // the limit run out.
      slot->gone = true;
      slot->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(base::Error(thread_error(e.what())));
  }
  std::unique_lock lk(slot->mu);
  slot->cv.wait_for(lk, limit, [&] { return slot->value.has_value() || slot->gone; });
  if (!slot->value) {
    // Set while the lock is still held, so a late answer is refused; the stop flag also ends a
    // thread that has got further.
    slot->abandoned = true;
    shared->stop = true;
    return std::unexpected(base::Error("Bildschirmaufnahme antwortet nicht"));
  }
  auto r = std::move(*slot->value);
  if (!r) return std::unexpected(r.error());
  return ShareCapture(kind, target, std::move(r->description), shared, r->width, r->height);
}

bool rect_usable(const Rect& r) { return hostbar::frame_area_valid(hostbar::Rect{r.x, r.y, r.width, r.height}); }

// The source's place on the desktop. target is a window id or an index into the monitor list,
// depending on kind; a window without bounds or an index past the end gives none.
std::optional<Rect> source_rect(SourceKind kind, uint64_t target) {
  if (kind == SourceKind::Window) {
    auto b = window::window_bounds(target);
    if (!b) return std::nullopt;
    return Rect{b->x, b->y, b->width, b->height};
  }
  const auto monitors = capture::list_monitors(true);
  if (target >= monitors.size()) return std::nullopt;
  const auto& m = monitors[target];
  return Rect{m.x, m.y, static_cast<int32_t>(m.width), static_cast<int32_t>(m.height)};
}

// The pointer's position as fractions of the source, or none when it is outside. On a monitor 1920
// wide that starts at x 1920, a pointer at x 2880 gives 0.5.
std::optional<std::pair<float, float>> cursor_in_source(SourceKind kind, uint64_t target) {
  const auto r = source_rect(kind, target);
  if (!r || r->width < 2 || r->height < 2) return std::nullopt;
  const auto p = capture::cursor_state();
  if (!p) return std::nullopt;
  // The right and lower edges are excluded, so both fractions stay below 1.
  if (p->x < r->x || p->x >= r->x + r->width || p->y < r->y || p->y >= r->y + r->height) return std::nullopt;
  return std::pair{float(p->x - r->x) / float(r->width), float(p->y - r->y) / float(r->height)};
}

std::vector<ShareScreen> screen_list() {
  std::vector<ShareScreen> out;
  for (const auto& m : capture::list_monitors(true)) out.push_back({m.name, m.width, m.height, m.primary});
  return out;
}

// The real capture functions behind CaptureEnv; capture_thread and CaptureLoop reach the system
// through these members.
CaptureEnv system_capture_env() {
  CaptureEnv env;
  env.open = [](SourceKind kind, uint64_t target) -> Result<std::unique_ptr<capture::Capturer>> {
    if (kind == SourceKind::Window) {
      auto w = window::capture_window(target);
      if (!w) return std::unexpected(w.error());
      return std::unique_ptr<capture::Capturer>(std::move(*w));
    }
    // Capped rather than cut to 32 bits: 4294967296 would otherwise turn into 0 and open the first
    // monitor.
    auto c = capture::open_backend(true, static_cast<unsigned>(std::min<uint64_t>(target, 0xFFFFFFFFu)));
    if (!c) return std::unexpected(base::Error("no capture backend"));
    return c;
  };
  // The name shown in the share's description. A window that is not in the list gets a general
  // word, and an unknown monitor its number counted from 1, so index 2 reads as 3.
  env.source_name = [](SourceKind kind, uint64_t target) -> std::string {
    if (kind == SourceKind::Window) {
      for (const auto& w : window::list_windows())
        if (w.hwnd == target) return w.title;
      return std::string(i18n::tr_literal("Fenster"));
    }
    const auto monitors = capture::list_monitors(true);
    if (target < monitors.size()) return monitors[target].name;
    return i18n::tr_fmt("Bildschirm {}", target + 1);
  };
  env.cursor = cursor_in_source;
  env.clock = base::system_clock();
  return env;
}

}  // namespace meetschirm
