/*
 * Captures one monitor for one session and turns each grab into pictures, refine patches, pointer
 * positions and heartbeats. `capture_loop` runs `start` once and then `cycle` until the stop flag
 * is set: a cycle applies monitor and size changes, paces itself, grabs, handles the outcome, and
 * then runs the watchdog, heartbeat and pointer steps. A picture leaves over the direct
 * graphics-card path or through PictureChannel, a one-slot hand-over to the encoder's side. Flags
 * in the arguments carry keyframe, boost and rebuild requests. Layer messages are held back so
 * that they keep their order relative to the pictures.
 */
#include "host/capture_loop.hpp"
#include "host/hostbar.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "app/i18n.hpp"
#include "app/logs.hpp"
#include "host/capture_loop_frames.hpp"
#include "host/display_modes.hpp"
#include "host/session_limits.hpp"
#include "media/capture/backend.hpp"
#include "media/capture/monitors.hpp"
#include "media/capture/shared_capture.hpp"
#include "media/codec/colour_convert.hpp"
#include "media/codec/h264_text.hpp"
#include "net/codec.hpp"
#include "net/relay_writer.hpp"

namespace hostside {

using h264::cat;
using namespace std::chrono_literals;
using Duration = base::Clock::duration;

namespace {

// Allows about 78 grabs a second (1000 / 12.8).
constexpr auto kPacing = 12800us;
constexpr uint32_t kGrabLimitMs = 16;
// A grab with nothing due before the display's next change waits this long at most.
constexpr uint32_t kIdleGrabLimitMs = 100;
// While pictures come (typing, say), a refine pass that comes due waits for the next one,
// at most this long, and runs in its cycle: no wake of its own, and its patches leave with
// the picture.
constexpr auto kRideOnPicture = 40ms;
// Sets the time scale of handle_lost: four losses in a row take at least a second, eight at least
// two.
constexpr auto kLostPause = 250ms;

// Shows the capturer's graphics-card frame to the direct path; `before` runs when there
// is one, before the direct path sends its picture.
class GpuSource final : public GpuFrameSource {
 public:
  // Keeps references to the world and the capturer, so it must not outlive them; try_direct builds
  // one on the stack per call.
  GpuSource(const CaptureWorld& w, capture::Capturer& c, std::function<void()> before)
      : w_(w), c_(c), before_(std::move(before)) {}
  std::optional<GpuFrame> gpu_frame(uint32_t width, uint32_t height) override {
    auto f = w_.gpu_frame ? w_.gpu_frame(c_, width, height) : std::nullopt;
    if (f && before_) before_();
    return f;
  }

 private:
  const CaptureWorld& w_;
  capture::Capturer& c_;
  std::function<void()> before_;
};

class StatusOut final : public VideoStatus {
 public:
  explicit StatusOut(const CaptureLoopArgs& a) : a_(a) {}
  void set_text(std::string text) override {
    if (a_.set_status) a_.set_status(std::move(text));
  }
  void set_rates(float pps, float kbps) override {
    if (a_.set_rates) a_.set_rates(pps, kbps);
  }

 private:
  const CaptureLoopArgs& a_;
};

}  // namespace

// ---- picture channel ----

bool PictureChannel::try_send(EncoderInput&& in) {
  {
    std::unique_lock lk(mu_);
    // Refused before anything is moved, so the caller still owns the picture and what rides in it.
    if (receiver_done_ || slot_) return false;
    if (inline_ && !busy_) {
      // The receiver waits idle and only this thread fills the slot: nothing can overtake.
      busy_ = true;
      // The shared_ptr copy keeps the callable alive while it runs without the lock, even if
      // set_inline replaces it meanwhile.
      auto take = inline_;
      lk.unlock();
      const bool taken = (*take)(in);
      lk.lock();
      busy_ = false;
      if (taken) return true;
      // The receiver may have closed while the lock was released, so this is asked again before
      // the slot is filled.
      if (receiver_done_) return false;
    }
    slot_ = std::move(in);
  }
  cv_.notify_one();
  return true;
}

// An empty function switches the inline way off. A call already running keeps its own copy and
// finishes.
void PictureChannel::set_inline(std::function<bool(EncoderInput&)> take) {
  auto shared = take ? std::make_shared<const std::function<bool(EncoderInput&)>>(std::move(take)) : nullptr;
  std::lock_guard lk(mu_);
  inline_ = std::move(shared);
}

// Ends the busy time that `recv` began. Without this call after a received picture, try_send would
// not use the inline way again.
void PictureChannel::encoded() {
  std::lock_guard lk(mu_);
  busy_ = false;
}

// Room means an empty slot, not an idle encoder: one picture can wait while another is being
// encoded.
bool PictureChannel::has_room() const {
  std::lock_guard lk(mu_);
  return !receiver_done_ && !slot_;
}

std::optional<EncoderInput> PictureChannel::recv(std::chrono::nanoseconds timeout, Wait* why) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return slot_.has_value() || sender_done_; });
  // The slot is looked at before the closed flag, so a picture handed over just before
  // close_sender is still delivered.
  if (slot_) {
    if (why) *why = Wait::Value;
    busy_ = true;
    return std::exchange(slot_, std::nullopt);
  }
  if (why) *why = sender_done_ ? Wait::Closed : Wait::Timeout;
  return std::nullopt;
}

void PictureChannel::close_sender() {
  {
    std::lock_guard lk(mu_);
    sender_done_ = true;
  }
  cv_.notify_all();
}

// Drops a waiting picture and makes later offers fail, so the capture side does not fill a slot
// nobody empties.
void PictureChannel::close_receiver() {
  std::lock_guard lk(mu_);
  receiver_done_ = true;
  slot_.reset();
}

void PictureChannel::give_back(std::vector<uint8_t>&& buffer, uint64_t generation) {
  std::lock_guard lk(mu_);
  // One spare is kept. The larger capacity wins; at equal capacity the newer generation does,
  // because incremental_nv12 then has fewer changes to copy into it.
  if (spare_.capacity() < buffer.capacity() || (spare_.capacity() == buffer.capacity() && generation > spare_generation_)) {
    spare_ = std::move(buffer);
    spare_generation_ = generation;
  }
}

std::vector<uint8_t> PictureChannel::spare(uint64_t* generation) {
  std::lock_guard lk(mu_);
  if (generation) *generation = spare_generation_;
  // Generation 0 stands for unknown contents, which makes incremental_nv12 copy the whole picture.
  spare_generation_ = 0;
  return std::exchange(spare_, {});
}

bool PictureChannel::sender_closed() const {
  std::lock_guard lk(mu_);
  return sender_done_;
}

// Starts at 1 so that 0 can mean "not yet" in the time stamps compared with it: 250 ms after
// `created` gives 251.
uint64_t PictureWatch::ms(const base::Clock& clock) const {
  const auto now = clock.now();
  if (now < created) return 1;
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - created).count()) + 1;
}

LoopSettings LoopSettings::from_env() {
  LoopSettings s;
  s.no_direct = capture::env_switch("VN_NODIREKT");
  s.no_still = capture::env_switch("VN_NO_STILL");
  s.no_idle_repeat = capture::env_switch("VN_TEST_NO_IDLE_REPEAT");
  // Read once: it was a look into the environment on every cycle.
  s.no_refine = [off = capture::env_switch("VN_NOREFINE")] { return off; };
  return s;
}

CaptureWorld CaptureWorld::real() {
  CaptureWorld w;
  w.open = [](bool use_dxgi, unsigned monitor) { return capture::open_shared(use_dxgi, monitor); };
  w.rebuild = [](bool use_dxgi, unsigned monitor) {
    capture::rebuild_shared(use_dxgi, monitor, "on request", false);
    return capture::open_shared(use_dxgi, monitor);
  };
  w.monitors = [] {
    std::vector<CapturedMonitor> list;
    for (const auto& m : capture::list_monitors(true)) list.push_back({m.name, m.width, m.height, m.primary});
    return monitor_choices(list);
  };
  w.display_modes = [](unsigned monitor) { return hostside::display_modes(monitor); };
  // A private capture (VN_NOCAPSHARE) is in no registry: then this session is the one on it.
  w.subscribers = [](bool use_dxgi, unsigned monitor) {
    return std::max<size_t>(capture::shared_subscribers(use_dxgi, monitor), 1);
  };
  w.capture_region = [](ScreenRect r) { hostbar::set_capture_region(r.x, r.y, int32_t(r.w), int32_t(r.h)); };
  w.log = [](std::string_view line) { main::capture_log(line); };
  return w;
}

// Caps the width and scales the height with rounding, then makes both even. 2560x1600 at a cap of
// 1920 gives (1600 * 1920 + 1280) / 2560 = 1200 rows; 1921x1081 under a cap of 4096 becomes
// 1920x1080. Neither side falls below 2.
std::pair<uint32_t, uint32_t> target_size(uint32_t width, uint32_t height, uint32_t cap) {
  uint32_t w = width, h = height;
  if (width > cap) {
    w = cap;
    h = uint32_t((uint64_t{height} * cap + width / 2) / std::max<uint32_t>(width, 1));
  }
  auto even = [](uint32_t v) {
    v &= ~1u;
    return v < 4 ? 2u : v;
  };
  return {even(w), even(h)};
}

// ---- the loop ----

CaptureLoop::CaptureLoop(CaptureLoopArgs args)
    : a_(std::move(args)),
      clock_(*a_.clock),
      refine_(
          a_.clock, [this](const proto::Msg& m) { return send_layer(m); }, [this](std::string_view l) { log(l); }),
      direct_(a_.clock) {
  const auto now = clock_.now();
  // Set a second back so that the first grab is not paced and a keyframe request passes the
  // one-second limit at once.
  last_grab_ = last_handoff_ = now - 1s;
  last_new_picture_ = session_start_ = now;
  last_cursor_sent_ = last_still_sent_ = last_grabber_line_ = now;
  use_dxgi_ = !a_.no_dxgi;
  direct_.direct_off = a_.settings.no_direct;
}

CaptureLoop::~CaptureLoop() { finish(); }

bool CaptureLoop::send(const proto::Msg& m) { return a_.send && a_.send(proto::encode(m)); }

// Compares the batches handed over with a picture against those reported sent; while they differ,
// one is still on its way with the encoder.
bool CaptureLoop::layer_in_flight() const { return layer_handed_ != a_.pictures->ahead_sent_count(); }

// Damage is held, and so is whatever follows it while something is held or in flight, which keeps
// the order. True can therefore mean queued rather than sent.
bool CaptureLoop::send_layer(const proto::Msg& m) {
  // A Refine patch overtaking the Damage of an earlier change would be dropped by it on
  // the viewer, while this side counts the tile as sharp.
  if (std::holds_alternative<proto::Damage>(m) || !layer_held_.empty() || layer_in_flight()) {
    layer_held_.push_back(proto::encode(m));
    return true;
  }
  return send(m);
}

// Sends the held messages without a picture, but not past a batch that is still with the encoder.
void CaptureLoop::flush_layer() {
  if (layer_held_.empty() || layer_in_flight()) return;
  for (auto& m : layer_held_)
    if (a_.send) a_.send(std::move(m));
  layer_held_.clear();
}

void CaptureLoop::log(std::string_view line) {
  if (a_.world.log) a_.world.log(line);
}

void CaptureLoop::status(std::string text) {
  if (a_.set_status) a_.set_status(std::move(text));
}

bool CaptureLoop::no_refine() const { return a_.settings.no_refine && a_.settings.no_refine(); }

void CaptureLoop::announce_capture() {
  auto [w, h] = cap_->size();
  size_t n = a_.world.monitors ? a_.world.monitors().size() : 0;
  status(i18n::tr_fmt("Aufnahme: {} {}x{} (Bildschirm {}/{})", backend_, w, h, monitor_ + 1,
                      std::max<size_t>(n, 1)));
}

void CaptureLoop::send_monitor_info() {
  std::vector<proto::MonitorInfo> list = a_.world.monitors ? a_.world.monitors() : std::vector<proto::MonitorInfo>{};
  send(proto::Monitors{uint8_t(monitor_), std::move(list)});
  send(proto::Resolutions{a_.world.display_modes ? a_.world.display_modes(monitor_)
                                                 : std::vector<std::pair<uint32_t, uint32_t>>{}});
}

void CaptureLoop::replace(CapturerPtr c, bool use_dxgi) {
  // The noted rectangles describe the old capturer's pictures, so the next conversion must be
  // whole and the encoder gets no map of unchanged blocks.
  nv12_stale_ = since_sent_all_ = true;
  cap_ = std::move(c);
  backend_ = cap_->name();
  use_dxgi_ = use_dxgi;
}

bool CaptureLoop::start() {
  started_ = true;
  monitor_ = a_.requested_monitor->load();
  // On failure capture_loop skips the cycles but still closes the picture channel, so the
  // receiving side can end.
  cap_ = a_.world.open ? a_.world.open(use_dxgi_, monitor_) : nullptr;
  if (!cap_) {
    status(std::string(i18n::tr_literal("Kein Bildschirm gefunden")));
    return false;
  }
  backend_ = cap_->name();
  auto [w, h] = cap_->size();
  auto [x, y] = cap_->origin();
  // Remembered so that the first cycle does not see a geometry change and announce the same size
  // again.
  sent_w_ = w, sent_h_ = h, sent_x_ = x, sent_y_ = y;
  const ScreenRect r{x, y, w, h};
  a_.capture_rect->set(r);
  if (a_.world.capture_region) a_.world.capture_region(r);
  announce_capture();
  send(proto::ScreenInfo{w, h});
  send_monitor_info();
  log(cat("Sitzung startet: backend ", backend_, " ", w, "x", h, " bei ", x, ",", y, " (Bildschirm ", monitor_, ")"));
  return true;
}

CaptureLoop::Limits CaptureLoop::limits() const {
  // Mode 1 gives narrower pictures a higher bitrate, 15 million instead of 12 million.
  if (a_.session_mode->load() == 1) return {1280, 1920, 15'000'000};
  return {1920, 4096, 12'000'000};
}

// Evaluated afresh where it is needed, since its inputs are atomics that can change between calls.
// The health object can force plain pictures or lower the width cap, the latter for video only.
CaptureLoop::Decision CaptureLoop::decide(const Limits& l) {
  Decision d;
  d.video = a_.video_wanted->load() && !a_.health->jpeg_now();
  auto [cw, ch] = cap_->size();
  const uint32_t cap = d.video ? std::min<uint32_t>(l.cap_video, a_.health->width_cap.load()) : l.cap_plain;
  std::tie(d.width, d.height) = target_size(cw, ch, cap);
  return d;
}

bool CaptureLoop::try_direct(const Decision& d, const Limits& l, bool key, bool boost) {
  if (direct_.direct_off) return false;
  // The direct path's picture goes its own way: what is held goes first. Without a frame
  // for it, the held messages ride with the encoder's picture (and leave in its batch).
  GpuSource src(a_.world, *cap_, [this] { flush_layer(); });
  StatusOut st(a_);
  VideoOut out = [this](proto::Msg m) { return send(m); };
  return direct_path_step(src, direct_, d.width, d.height, l.bitrate, key, boost, *a_.health, out, st,
                          *a_.video_source);
}

namespace {

// Whether rectangles of (nearly) the whole width cover (nearly) every row: a scrolled
// page, the copied part and the new line. Nearly: the red frame's strips lie over the
// page's edges, and nothing drawn beneath them is reported. None known counts as all.
bool covers_all(const std::optional<std::vector<capture::DirtyRect>>& rects, uint32_t w, uint32_t h) {
  if (!rects) return true;
  // At 1920x1080 the tolerances are 60 columns and 33 rows.
  const int32_t side = int32_t(w / 32), edge = int32_t(h / 32);
  std::vector<std::pair<int32_t, int32_t>> rows;
  for (const auto& r : *rects)
    if (r.left <= side && r.right >= int32_t(w) - side) rows.push_back({r.top, r.bottom});
  std::sort(rows.begin(), rows.end());
  if (rows.empty() || rows.front().first > edge) return false;
  // Sweeps the sorted rows and stops at a gap: {0,900} and {900,1080} reach 1080 and count as
  // whole, while {0,500} and {520,1080} fail because 520 lies past 500.
  int32_t reached = rows.front().first;
  for (const auto& [top, bottom] : rows) {
    if (top > reached) return false;
    reached = std::max(reached, bottom);
  }
  return reached >= int32_t(h) - edge;
}

}  // namespace

// Keeps two separate lists of the same rectangles, because they are used up at different times:
// `since_sent_` until the encoder takes a picture, `unapplied_` until the next NV12 conversion.
// Missing rectangles, or more than 512 in a list, turn that list into "everything changed".
void CaptureLoop::note_damage() {
  auto rects = cap_->damage();
  {
    auto [w, h] = cap_->size();
    whole_change_ = whole_change_ || covers_all(rects, w, h);
  }
  if (!since_sent_all_) {
    if (!rects || since_sent_.size() + rects->size() > 512) {
      since_sent_all_ = true;
      since_sent_.clear();
    } else {
      since_sent_.insert(since_sent_.end(), rects->begin(), rects->end());
    }
  }
  if (nv12_stale_) return;
  if (!rects || unapplied_.size() + rects->size() > 512) {
    nv12_stale_ = true;
    unapplied_.clear();
    return;
  }
  unapplied_.insert(unapplied_.end(), rects->begin(), rects->end());
}

// Keeps `nv12_` as a converted copy of the screen, updates the changed parts of it, then fills
// `out` from it. Returns false when the picture is scaled, has an odd side or lacks pixels; the
// caller then converts the whole picture another way.
bool CaptureLoop::incremental_nv12(uint32_t width, uint32_t height, std::vector<uint8_t>& out,
                                   uint64_t& generation) {
  auto [cw, ch] = cap_->size();
  const capture::CapturedFrame f = cap_->raw_frame();  // the conversion ignores alpha
  const size_t n = h264::nv12_size(width, height);
  if (cw != width || ch != height || f.width != width || f.height != height || (width & 1) || (height & 1) ||
      f.pixels.size() < size_t{width} * height * 4) {
    nv12_stale_ = true;  // scaled or odd: the whole-picture way, and afresh once it fits again
    return false;
  }
  if (nv12_w_ != width || nv12_h_ != height || nv12_.size() != n) {
    nv12_.assign(n, 0);
    nv12_w_ = width;
    nv12_h_ = height;
    nv12_stale_ = true;
    pair_writes_.reset(height / 2, width);
  }
  // Raised before the marks are written, so this round's changes count as newer than any buffer
  // handed out earlier.
  ++generation_;
  const bool whole = std::exchange(whole_change_, false);  // since the last conversion
  if (nv12_stale_) {
    h264::pixels_to_nv12_rows(f.pixels, f.bgra, width, height, 0, height, nv12_);
    pair_writes_.mark_all(generation_);
  } else {
    // The changed rows, each band once however many rectangles lie in it, and of a band
    // only the columns its rectangles cover.
    std::sort(unapplied_.begin(), unapplied_.end(),
              [](const capture::DirtyRect& a, const capture::DirtyRect& b) { return a.top < b.top; });
    int32_t top = 0, bottom = 0, left = 0, right = 0;
    auto flush = [&] {
      if (bottom <= top || right <= left) return;
      h264::pixels_to_nv12_rect(f.pixels, f.bgra, width, height, uint32_t(left), uint32_t(top), uint32_t(right),
                                uint32_t(bottom), nv12_);
      // Conversion works on 2x2 blocks, so whole pairs of rows and columns count as written.
      const uint32_t l = uint32_t(left) & ~1u, r = std::min(width, uint32_t(right + (right & 1)));
      // Rows 11 to 14 (end excluded) touch pairs 5 and 6, that is rows 10 to 13; columns 3 to 7
      // widen to 2 to 8.
      for (uint32_t p = uint32_t(top) / 2; p < (uint32_t(bottom) + 1) / 2; ++p) pair_writes_.mark(p, generation_, l, r);
    };
    for (const auto& r : unapplied_) {
      const int32_t t = std::max(r.top, 0), b = std::min(r.bottom, int32_t(height));
      const int32_t l = std::max(r.left, 0), rr = std::min(r.right, int32_t(width));
      if (t >= b || l >= rr) continue;
      // A rectangle starting below the current band closes it; one that overlaps or touches it
      // widens it. Rows 10-20 with columns 0-50 and rows 15-30 with columns 100-200 become one
      // band, rows 10-30 and columns 0-200. The second condition is the empty band at the start.
      if (t > bottom || bottom <= top) {
        flush();
        top = t;
        bottom = b;
        left = l;
        right = rr;
        continue;
      }
      bottom = std::max(bottom, b);
      left = std::min(left, l);
      right = std::max(right, rr);
    }
    flush();
  }
  unapplied_.clear();
  nv12_stale_ = false;
  uint64_t held = 0;
  out = a_.pictures->spare(&held);
  if (whole && out.size() == n) {
    // All of it is new (a scrolled page, say): the converted picture itself goes to the
    // encoder instead of a copy, and the buffer given back is converted wholly next time.
    std::swap(out, nv12_);
    nv12_stale_ = true;
  } else if (out.size() != n || held == 0 || held >= generation_) {
    out.assign(nv12_.begin(), nv12_.end());
  } else {
    // A buffer the encoder gave back: only what was written since its generation.
    uint8_t* luma = out.data();
    uint8_t* chroma = out.data() + size_t{width} * height;
    const uint8_t* from_luma = nv12_.data();
    const uint8_t* from_chroma = nv12_.data() + size_t{width} * height;
    for (uint32_t p = 0; p < height / 2; ++p) {
      // Gives the columns of this row pair written after the buffer's generation. NV12 stores one
      // chroma row of `width` bytes for two luma rows, with U and V interleaved, so the same even
      // column range serves both planes.
      const ColumnSpan c = pair_writes_.since(p, held);
      if (c.empty()) continue;
      const size_t len = c.right - c.left;
      for (uint32_t y = 2 * p; y < 2 * p + 2; ++y)
        std::memcpy(luma + size_t{y} * width + c.left, from_luma + size_t{y} * width + c.left, len);
      std::memcpy(chroma + size_t{p} * width + c.left, from_chroma + size_t{p} * width + c.left, len);
    }
  }
  // Travels with the buffer and comes back through give_back, where it tells how old the contents
  // are.
  generation = generation_;
  return true;
}

void CaptureLoop::send_picture(const Decision& d) {
  // The channel would refuse it: not worth converting. Its changes stay noted and go once it has room.
  if (!a_.pictures->has_room()) {
    unsent_change_ = true;
    return;
  }
  EncoderInput in;
  in.width = d.width;
  in.height = d.height;
  in.nv12 = d.video;
  bool marked = false;
  if (d.video) {
    marked = incremental_nv12(d.width, d.height, in.pixels, in.generation);
    if (!marked && !nv12_frame(*cap_, d.width, d.height, in.pixels)) return;
    if (marked && !since_sent_all_) {
      const uint32_t mw = (d.width + 15) / 16, mh = (d.height + 15) / 16;
      // One byte per 16x16 block, 1 for unchanged; 1920x1080 gives 120 x 68 blocks. A rectangle
      // from column 10 to 40 clears blocks 0 to 2, as (40 + 15) / 16 = 3 is the excluded end. The
      // coordinates fit because `marked` implies an unscaled picture. After an untracked change
      // the map stays empty.
      in.unchanged.assign(size_t{mw} * mh, 1);
      for (const auto& r : since_sent_) {
        const uint32_t x0 = uint32_t(std::max(r.left, 0)) / 16, y0 = uint32_t(std::max(r.top, 0)) / 16;
        const uint32_t x1 = std::min(mw, (uint32_t(std::max(r.right, 0)) + 15) / 16),
                       y1 = std::min(mh, (uint32_t(std::max(r.bottom, 0)) + 15) / 16);
        for (uint32_t y = y0; y < y1; ++y) std::fill_n(in.unchanged.begin() + size_t{y} * mw + x0, x1 > x0 ? x1 - x0 : 0, 0);
      }
    }
  } else {
    in.pixels = rgb_frame(*cap_, d.width, d.height);
    if (in.pixels.empty()) return;
  }
  // Held messages ride in front of this picture, one batch at a time, so that a later batch cannot
  // mix with one still in flight.
  const bool ahead = !layer_held_.empty() && !layer_in_flight();
  if (ahead) in.ahead = std::exchange(layer_held_, {});
  if (a_.pictures->try_send(std::move(in))) {
    if (ahead) ++layer_handed_;
    ++handed_off_;
    unsent_change_ = false;
    // The encoder's next picture is compared with this one; a scaled one is not tracked.
    since_sent_.clear();
    // An untracked picture leaves no base to note changes against, so the next one goes without a
    // map.
    since_sent_all_ = !marked;
  } else {
    unsent_change_ = true;
    if (ahead) layer_held_ = std::move(in.ahead);  // refused: try_send left it as it was
  }
}

void CaptureLoop::hand_off(const Decision& d, const Limits& l, bool key, bool boost) {
  if (d.video) {
    // On success `since_sent_` stays as it is: the channel's encoder has not seen this picture, so
    // its list of changes keeps growing.
    if (try_direct(d, l, key, boost)) {
      ++handed_off_;
      unsent_change_ = false;
      return;
    }
    // The direct path declined, so the wishes it was given as arguments are passed on through the
    // shared flags.
    if (key) a_.keyframe_request->store(true);
    if (boost) a_.boost_request->store(true);
  }
  send_picture(d);
}

void CaptureLoop::handle_new_frame(const Limits& l) {
  const auto now = clock_.now();
  a_.watch->last_capture_ms = a_.watch->ms(clock_);
  failures_ = 0;
  ++grabbed_;
  last_new_picture_ = now;
  // Must come before hand_off, which uses up the rectangles.
  note_damage();
  auto [cw, ch] = cap_->size();
  Decision d = decide(l);
  const bool layer_mode = d.video && a_.layer_wanted->load() && !a_.no_layer;
  // What the refiner sends here passes through send_layer before the picture is handed over, so
  // held messages can go ahead of it.
  refine_.upkeep(layer_mode, d.width, d.height);
  refine_.changed_regions(*cap_, cw, ch, d.width, d.height);
  bool key = false;
  // The exchange stands last on purpose: a request arriving within a second of the previous
  // keyframe is not consumed and stays pending.
  if (d.video && now - last_handoff_ >= 1s && a_.keyframe_request->exchange(false)) {
    key = true;
    last_handoff_ = now;
  }
  hand_off(d, l, key, false);
  handed_off_once_ = true;
  // A new picture ends the still phase, so sharpening and the idle repeat start over.
  blocked_ = boosted_ = layer_complete_ = false;
  if (!key && layer_refining(d) && !a_.keyframe_request->load() && !cap_->raw_frame().pixels.empty())
    if (const auto due = refine_.next_pass(); due && *due <= clock_.now())
      layer_complete_ = refine_.layer_refine(*cap_, d.width, d.height);
}

void CaptureLoop::handle_unchanged(const Limits& l) {
  // A change the channel had no room for goes out before any thought of repeating a still picture.
  if (unsent_change_ && a_.pictures->has_room()) {
    hand_off(decide(l), l, false, false);
    return;
  }
  const auto now = clock_.now();
  const Duration still = now - last_new_picture_, since = now - last_handoff_;
  Decision d = decide(l);
  // How long the screen must have been still before its picture is sent again; empty means no
  // repeat. A pending keyframe waits for the one-second gap in video only. The first picture is
  // due after 300 ms and a plain one repeats after 1 s. Video gets one boosted keyframe after 250
  // ms of stillness and then repeats every 10 s, or 60 s once the layer is complete.
  std::optional<Duration> threshold;
  bool boost = false;
  const Duration idle_long = layer_complete_ ? Duration(60s) : Duration(10s);
  if (a_.keyframe_request->load()) {
    if (since >= 1s || !d.video) threshold = 0s;
  } else if (!handed_off_once_) {
    threshold = 300ms;
  } else if (!d.video) {
    if (!a_.settings.no_idle_repeat) threshold = 1s;
  } else if (boosted_) {
    threshold = idle_long;
  } else if (still >= 250ms && since >= 1s) {
    threshold = 0s;
    boost = true;
  } else {
    threshold = idle_long;
  }

  const bool holds = !cap_->raw_frame().pixels.empty();  // raw: no copy just to look
  const bool key_pending = a_.keyframe_request->load();
  // Refining the layer takes the place of the repeat; setting `boosted_` keeps the boosted
  // keyframe from following it.
  if (layer_refining(d) && !key_pending && holds) {
    layer_complete_ = refine_.layer_refine(*cap_, d.width, d.height);
    boosted_ = true;
    blocked_ = false;
    return;
  }
  if (d.video && !layer_complete_ && !key_pending && holds && still >= 250ms && !no_refine()) {
    if (refine_.whole_refine(*cap_, d.width, d.height, now - session_start_ < 120s)) {
      boosted_ = true;
      blocked_ = false;
      layer_complete_ = true;
      return;
    }
  }
  if (!holds) {
    blocked_ = true;
    // Without pixels for more than 700 ms the other capture way is opened. This is tried once per
    // loop, whether or not the opening works.
    if (!screenshot_tried_ && still > 700ms) {
      cap_->release_frame();
      log("no frames from duplication - switching to the screenshot path");
      if (auto c = a_.world.open ? a_.world.open(false, monitor_) : nullptr) {
        replace(std::move(c), false);
        a_.keyframe_request->store(true);
      }
      screenshot_tried_ = true;
    }
    return;
  }
  if (!threshold || still < *threshold) {
    blocked_ = false;
    return;
  }
  // Restarts the still clock; otherwise a threshold once passed would stay passed and the picture
  // would go out again on the next cycle.
  last_handoff_ = last_new_picture_ = now;
  a_.keyframe_request->store(true);
  d = decide(l);
  if (d.video) {
    // In video the wish goes along as the `key` argument, so the flag is taken back; hand_off sets
    // it again if the direct path declines.
    a_.keyframe_request->store(false);
    hand_off(d, l, true, boost);
  } else {
    send_picture(d);
  }
  handed_off_once_ = true;
  blocked_ = false;
  layer_complete_ = false;
  if (boost) boosted_ = true;
}

bool CaptureLoop::layer_refining(const Decision& d) const {
  return refine_.has_layer() && d.video && a_.layer_wanted->load() && !no_refine();
}

uint32_t CaptureLoop::grab_limit_ms(const Limits& l) {
  // A still cycle acts on a refused offer, a keyframe request and the still screen's
  // thresholds; in layer mode only the refine passes remain, and those have a time.
  // Until then the grab waits for the display (a pointer move ends the wait too), so a
  // still or slowly changing screen does not wake the loop 60 times a second.
  if (unsent_change_ || !handed_off_once_ || a_.keyframe_request->load() || !layer_refining(decide(l)))
    return kGrabLimitMs;
  const auto due = refine_.next_pass();
  if (!due) return kIdleGrabLimitMs;
  const auto now = clock_.now();
  // Rounded up so that the grab does not end just before the pass is due: 3.2 ms becomes 4.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
  // Past due (the refill budget is spent, say): the usual pace until a pass has run.
  if (left <= 0) return kGrabLimitMs;
  // A pass due in 30 ms, with the last picture 20 ms ago, gives a wait of 70 ms; the final limit
  // is 100.
  if (now - last_new_picture_ < kRideOnPicture) left += std::chrono::milliseconds(kRideOnPicture).count();
  return uint32_t(std::min<int64_t>(left, kIdleGrabLimitMs));
}

void CaptureLoop::handle_lost() {
  cap_->release_frame();
  ++failures_;
  blocked_ = failures_ >= 4;
  if (failures_ == 5) status(std::string(i18n::tr_literal("Bildschirmaufnahme schlägt fehl")));
  clock_.sleep_for(kLostPause);
  if (failures_ % 8 == 0) {
    // Alternates the two capture ways: 8 losses try the fast one, 16 the other, 24 the fast one
    // again. A new frame sets the count back to 0.
    const bool fast = (failures_ & 8) != 0;
    log(cat("Aufnahme verloren (", failures_, "x) - baue neu auf (schnell=", fast ? "true" : "false", ")"));
    if (auto c = a_.world.open ? a_.world.open(fast, monitor_) : nullptr) {
      replace(std::move(c), fast);
      a_.keyframe_request->store(true);
      // Two seconds back, so that if the new capturer reports an unchanged screen, the short still
      // thresholds have already passed.
      last_new_picture_ = clock_.now() - 2s;
    }
  }
  if (failures_ == 40) status(std::string(i18n::tr_literal("Bildschirmaufnahme hängt - versuche es weiter")));
}

void CaptureLoop::watchdog_keyframe(uint64_t now_ms) {
  a_.watch->keyframes.fetch_add(1);
  log("stale picture: no picture reached this viewer for a while although it works on the PC - keyframe");
  a_.keyframe_request->store(true);
  // Backdated so that the one-second limit between keyframes does not delay this one.
  last_handoff_ = clock_.now() - 1s;
  last_watch_key_ms_ = now_ms;
}

void CaptureLoop::watchdog_rebuild(uint64_t now_ms) {
  // Within five seconds of the last rebuild a keyframe has to do, so repeated requests do not tear
  // the capture down again and again.
  if (last_rebuild_ms_ != 0 && now_ms - last_rebuild_ms_ <= 4999) {
    watchdog_keyframe(now_ms);
    return;
  }
  last_rebuild_ms_ = now_ms;
  a_.watch->rebuilds.fetch_add(1);
  const size_t subs = a_.world.subscribers ? a_.world.subscribers(use_dxgi_, monitor_) : 0;
  log(cat("stale picture: rebuilding encoder and capture of this session (screen ", monitor_, ", ", backend_, ", ",
          subs, " sessions on it)"));
  close_direct_encoder(direct_.encoder);
  a_.rebuild_request->store(true);
  if (a_.watch->frozen.exchange(false)) log("TEST VN_TEST_FREEZE_MS: rebuilt - picture flows again");
  // The held frame goes back before the capture is rebuilt. If no new capturer comes, the present
  // one stays in use.
  cap_->release_frame();
  if (a_.world.rebuild)
    if (auto c = a_.world.rebuild(use_dxgi_, monitor_)) replace(std::move(c), use_dxgi_);
  refine_.reset();
  a_.keyframe_request->store(true);
  last_handoff_ = clock_.now() - 1s;
  last_watch_key_ms_ = last_rebuild_ms_ = now_ms;
  boosted_ = layer_complete_ = false;
}

void CaptureLoop::watchdog() {
  PictureWatch& w = *a_.watch;
  const uint64_t now_ms = w.ms(clock_);
  // Cleared before the other flag is tested, so two requests arriving together lead to one
  // rebuild.
  const bool viewer_asked = w.viewer_refresh && w.viewer_refresh->exchange(false);
  if (viewer_asked) w.refresh_requests.fetch_add(1);
  if (w.refresh_requested.exchange(false) || viewer_asked) {
    watchdog_rebuild(now_ms);
    return;
  }
  const uint64_t counter = a_.watch_counter ? a_.watch_counter->load() : 0;
  const uint64_t input = w.last_input_ms.load();
  // Acts only while someone is working: the last input must be at most 2 s old and the session at
  // least about 3 s. The `min` keeps the subtraction from wrapping if another thread has just
  // stored a newer time.
  if (counter > 2 || now_ms < 3000 || input == 0 || now_ms - std::min(input, now_ms) > 2000) return;
  const uint64_t delivered = w.last_delivery_ms.load();
  const uint64_t since = delivered == 0 ? std::numeric_limits<uint64_t>::max() : now_ms - std::min(delivered, now_ms);
  // Something was captured after the last delivery, yet nothing arrived for 1.5 s. With a delivery
  // at 10000, a capture at 10100 and input going on, a keyframe is asked for at 11500 and, if that
  // brings no delivery, a rebuild follows at 13500.
  if (w.last_capture_ms.load() > delivered && since > 1499) {
    if (last_watch_key_ms_ <= delivered)
      watchdog_keyframe(now_ms);
    else if (now_ms - last_watch_key_ms_ >= 2000)
      watchdog_rebuild(now_ms);
  } else if (since > 9999 && (last_watch_key_ms_ == 0 || now_ms - last_watch_key_ms_ > 9999)) {
    // Nothing newer was captured, so a keyframe at most every 10 s is enough.
    watchdog_keyframe(now_ms);
  }
}

void CaptureLoop::heartbeat() {
  if (a_.settings.no_still) return;
  const auto now = clock_.now();
  const uint64_t now_ms = a_.watch->ms(clock_), delivered = a_.watch->last_delivery_ms.load();
  // Speaks up only when no picture was delivered for a second, and then at most once a second. The
  // message tells a still screen from a blocked capture.
  if (now_ms - std::min(delivered, now_ms) < 1000 || now - last_still_sent_ < 1s) return;
  send(proto::Still{blocked_});
  last_still_sent_ = now;
  if (reported_blocked_.value_or(false) != blocked_) {
    log(blocked_ ? "capture heartbeat: capture blocked (lock / sign-in screen, UAC or mode change?) - viewer is told"
                 : "capture heartbeat: capture runs again");
  }
  reported_blocked_ = blocked_;
}

void CaptureLoop::cursor() {
  const auto now = clock_.now();
  const capture::CursorState c = cap_->cursor();
  auto [w, h] = cap_->size();
  if (!w || !h) return;
  if (last_cursor_ == c && now - last_cursor_sent_ < 1s) return;
  auto [ox, oy] = cap_->origin();
  // Sent as ten-thousandths of the captured screen: with an origin of 1920 and a width of 1920, a
  // pointer at 2880 gives 5000. A pointer on another monitor gives values outside 0 to 10000.
  const int64_t x = (int64_t{c.x} - ox) * 10000 / int64_t{w}, y = (int64_t{c.y} - oy) * 10000 / int64_t{h};
  send(proto::Cursor{int32_t(x), int32_t(y), c.visible});
  last_cursor_ = c;
  last_cursor_sent_ = now;
}

bool CaptureLoop::cycle() {
  if (!cap_) return false;
  // Monitor change.
  const unsigned req = a_.requested_monitor->load();
  if (req != monitor_) {
    if (auto c = a_.world.open ? a_.world.open(!a_.no_dxgi, req) : nullptr) {
      replace(std::move(c), !a_.no_dxgi);
      monitor_ = req;
      announce_capture();
      send_monitor_info();
    } else {
      // Puts the old number back, so a monitor that cannot be opened is not tried again on the
      // next cycle.
      a_.requested_monitor->store(uint8_t(monitor_));
    }
  }
  // Geometry.
  auto [w, h] = cap_->size();
  auto [x, y] = cap_->origin();
  if (w != sent_w_ || h != sent_h_ || x != sent_x_ || y != sent_y_) {
    sent_w_ = w, sent_h_ = h, sent_x_ = x, sent_y_ = y;
    const ScreenRect r{x, y, w, h};
    a_.capture_rect->set(r);
    if (a_.world.capture_region) a_.world.capture_region(r);
    a_.keyframe_request->store(true);
    send(proto::ScreenInfo{w, h});
  }
  const Limits l = limits();
  cap_->release_frame();
  // Pacing: at most one grab per 12.8 ms.
  if (auto gap = clock_.now() - last_grab_; gap < kPacing) clock_.sleep_for(kPacing - gap);
  last_grab_ = clock_.now();
  const auto got = cap_->next_frame(grab_limit_ms(l));
  // What this cycle sends (damage, picture, refine patches, pointer, heartbeat) wakes the
  // relay writer once, as one batch; a lost grab's pause is no place to hold it back.
  std::optional<net::WriteBatch> batch;
  if (got != capture::GrabOutcome::Lost) batch.emplace();
  switch (got) {
    case capture::GrabOutcome::NewFrame: handle_new_frame(l); break;
    case capture::GrabOutcome::Unchanged: handle_unchanged(l); break;
    case capture::GrabOutcome::Lost: handle_lost(); break;
  }
  // Freeze test hook.
  if (uint64_t at = a_.watch->freeze_at_ms.load(); at && a_.watch->ms(clock_) >= at) {
    // Cleared so that the freeze happens once; a rebuild by the watchdog ends it.
    a_.watch->freeze_at_ms = 0;
    a_.watch->frozen = true;
    log("TEST VN_TEST_FREEZE_MS: picture of this session frozen");
  }
  flush_layer();  // what went with no picture
  watchdog();
  heartbeat();
  cursor();
  const auto now = clock_.now();
  if (now - session_start_ < 12s && now - last_grabber_line_ >= 1s) {
    last_grabber_line_ = now;
    log(cat("grabber: ", grabbed_, " frames grabbed, ", handed_off_, " to the encoder, backend ", backend_));
  }
  return !a_.session_stop->load();
}

void CaptureLoop::finish() {
  // Both capture_loop and the destructor call this, so a second call must do nothing.
  if (finished_) return;
  finished_ = true;
  flush_layer();
  close_direct_encoder(direct_.encoder);
  if (cap_) cap_->release_frame();
  cap_.reset();
}

void capture_loop(CaptureLoopArgs args) {
  // Copied before `args` is moved into the loop, because the channel is still needed at the end.
  auto pictures = args.pictures;
  {
    CaptureLoop loop(std::move(args));
    if (loop.start())
      while (loop.cycle()) {
      }
    loop.finish();
  }
  // Closed after the loop is gone and also when `start` failed, so the receiver gets the last
  // picture first and then learns that no more will come.
  pictures->close_sender();
}

}  // namespace hostside
