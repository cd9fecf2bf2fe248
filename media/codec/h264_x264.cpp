// The software encoder: libx264, tuned for latency (no look-ahead, no B pictures).
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "app/logs.hpp"
#include "media/codec/h264_encoder.hpp"
#include "media/codec/h264_sparse.hpp"
#include "media/codec/h264_stream.hpp"
#include "media/codec/h264_text.hpp"
#include "media/codec/h264_x264.hpp"  // includes <x264.h> after <cstdint>
#include "media/codec/rate_bucket.hpp"
#include "media/codec/scroll_detect.hpp"

namespace h264 {

Result<x264_param_t> x264_params(const EncoderSettings& s) {
  x264_param_t p;
  // ultrafast: on the screen workloads (typing, scrolling, a video area) it took about
  // half of superfast's CPU time at the same picture quality once refined.
  if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return base::fail("x264: preset refused");
  p.i_log_level = X264_LOG_NONE;
  p.i_csp = X264_CSP_NV12;
  p.i_width = int(s.width);
  p.i_height = int(s.height);
  uint32_t fps = std::max<uint32_t>(s.fps, 1);
  p.i_fps_num = fps;
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = fps;
  p.b_vfr_input = 0;
  p.b_repeat_headers = 1;
  // Macroblocks the capture reports unchanged skip the analysis (x264 still codes them
  // anew when the reference there is of lower quality).
  p.analyse.b_mb_info = 1;
  p.b_annexb = 1;
  p.i_bframe = int(std::min<uint32_t>(s.b_pictures, 16));
  p.i_keyint_max = s.gop == 0 ? X264_KEYINT_MAX_INFINITE : int(std::min<uint32_t>(s.gop, 1u << 20));
  p.i_keyint_min = std::max(1, std::min(p.i_keyint_max / 10, 25));
  // A constant quantiser, moved per picture by the backend's own rate bucket: x264's
  // rate modes need a look-ahead estimate of every picture (a second pass over the whole
  // screen however little changed), and its ABR spends the whole rate on a still page.
  // x264 limits a constant quantiser to the span between its I and B quantisers; these
  // factors open it to 1..51 (there are no B pictures, and every picture's quantiser is
  // given explicitly).
  p.rc.i_rc_method = X264_RC_CQP;
  p.rc.i_qp_constant = 26;
  p.rc.f_ip_factor = 18.0f;
  p.rc.f_pb_factor = 18.0f;
  // One thread: slice threads cost CPU time for their hand-over on every picture, about
  // a sixth of the encoder's time on a screen where only a window changes, and one thread
  // codes a wholly changed 1080p screen within a picture interval.
  p.i_threads = 1;
  p.analyse.i_me_range = 24;  // the wide search's reach: two lines of text
  if (x264_param_apply_profile(&p, s.high_profile ? "high" : "main") < 0)
    return base::fail(cat("x264: profile ", (s.high_profile ? "high" : "main"), " refused"));
  return p;
}

namespace {

class X264Backend final : public EncoderBackend {
 public:
  static Result<std::unique_ptr<EncoderBackend>> setup(const EncoderSettings& s) {
    auto b = std::make_unique<X264Backend>();
    auto st = b->open(s);
    if (!st) {
      // Main profile when High is refused, once.
      EncoderSettings main_profile = s;
      main_profile.high_profile = false;
      auto again = b->open(main_profile);
      if (!again) return base::fail(cat("SetOutputType: ", again.error().text()));
    }
    return std::unique_ptr<EncoderBackend>(std::move(b));
  }

  ~X264Backend() override { close(); }

  Result<std::vector<H264Packet>> encode(std::span<const uint8_t> nv12, int64_t pts, bool keyframe) override {
    return encode_marked(nv12, pts, keyframe, {});
  }

  Result<std::vector<H264Packet>> encode_marked(std::span<const uint8_t> nv12, int64_t pts, bool keyframe,
                                               std::span<const uint8_t> unchanged) override {
    const bool marked = !unchanged.empty() && !keyframe;
    const bool due = current_.gop > 0 && since_key_ + 1 >= current_.gop;
    // A keyframe's marks still say what changed since the picture before.
    if (!unchanged.empty()) {
      if (changed_.size() != unchanged.size()) changed_.assign(unchanged.size(), 1);
      now_.resize(unchanged.size());
      // Plain pointers that cannot alias, so that the loop is vectorised: it runs for
      // every macroblock of every picture.
      const uint8_t* __restrict from = unchanged.data();
      uint8_t* __restrict mark = now_.data();
      uint8_t* __restrict since = changed_.data();
      const size_t n = unchanged.size();
      for (size_t i = 0; i < n; ++i) {
        mark[i] = uint8_t(from[i] == 0);
        since[i] |= mark[i];
      }
    }
    if (marked && !due) {
      // Ours code what changed since the picture before, or a scrolled page; x264 codes
      // anew what changed since its own last picture.
      const size_t now = size_t(std::count(unchanged.begin(), unchanged.end(), uint8_t{0}));
      auto own = now * kOwnShare <= now_.size() ? encode_own(nv12, now_) : encode_moved(nv12, unchanged);
      if (!own.empty()) {
        keep_before(nv12, unchanged);
        return own;
      }
    }
    // x264 codes against its last picture: the marks say what changed since then.
    if (marked) {
      flags_.resize(changed_.size());
      for (size_t i = 0; i < changed_.size(); ++i) flags_[i] = uint8_t(changed_[i] == 0);
    }
    auto packets = encode_x264(nv12, pts, keyframe || due, marked ? flags_ : std::span<const uint8_t>{});
    keep_before(nv12, unchanged);
    return packets;
  }

  void inputs_stay(bool on) override {
    stay_ = on;
    before_.clear();
    before_.shrink_to_fit();
    before_view_ = {};
  }

  bool held_picture(std::vector<uint8_t>& nv12) const override {
    if (!sparse_.held_picture(padded_)) return false;
    const size_t row = size_t((width_ + 15) / 16) * 16, rows = size_t((height_ + 15) / 16) * 16;
    nv12.resize(size_t(width_) * height_ * 3 / 2);
    for (uint32_t y = 0; y < height_; ++y) std::memcpy(&nv12[size_t(y) * width_], &padded_[y * row], width_);
    for (uint32_t y = 0; y < height_ / 2; ++y)
      std::memcpy(&nv12[size_t(width_) * height_ + size_t(y) * width_], &padded_[row * rows + y * row], width_);
    return true;
  }

  Result<std::vector<H264Packet>> encode_x264(std::span<const uint8_t> nv12, int64_t pts, bool keyframe,
                                             std::span<const uint8_t> unchanged) {
    choose_search(unchanged);
    x264_picture_t in;
    x264_picture_init(&in);
    if (!unchanged.empty()) {
      // x264 keeps the flags with the picture and frees them when done with it.
      auto* flags = static_cast<uint8_t*>(std::malloc(unchanged.size()));
      if (flags) {
        for (size_t i = 0; i < unchanged.size(); ++i) flags[i] = unchanged[i] ? X264_MBINFO_CONSTANT : 0;
        in.prop.mb_info = flags;
        in.prop.mb_info_free = std::free;
      }
    }
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.i_stride[0] = in.img.i_stride[1] = int(width_);
    in.img.plane[0] = const_cast<uint8_t*>(nv12.data());
    in.img.plane[1] = const_cast<uint8_t*>(nv12.data()) + size_t(width_) * height_;
    in.i_pts = pts;
    in.i_type = keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
    const uint32_t qp = bucket_.next_qp(keyframe);
    in.i_qpplus1 = int(qp) + 1;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    sparse_.forget();
    int size = x264_encoder_encode(enc_, &nals, &count, &in, &out);
    if (size < 0) return base::fail("x264_encoder_encode failed");
    std::fill(changed_.begin(), changed_.end(), uint8_t{0});
    std::vector<H264Packet> packets;
    if (size > 0) {
      H264Packet p;
      // The payloads of one picture lie back to back in x264's buffer.
      auto st = stream_.rewrite({nals[0].p_payload, size_t(size)}, p.data);
      if (!st) return std::unexpected(st.error());
      p.key = out.b_keyframe != 0;
      since_key_ = p.key ? 0 : since_key_ + 1;
      // x264's reconstruction is the decoder's reference; it stays in place until x264's
      // next picture.
      if ((out.img.i_csp & X264_CSP_MASK) == X264_CSP_NV12 && out.img.i_plane == 2)
        sparse_.rebase(out.img.plane[0], out.img.i_stride[0], out.img.plane[1], out.img.i_stride[1],
                       (width_ + 15) / 16, (height_ + 15) / 16);
      x264_bytes_ += p.data.size();
      ++x264_pictures_;
      if (p.key) key_bytes_ += p.data.size(), ++key_pictures_;
      count_stats();
      bucket_.spent(p.data.size(), qp, p.key);
      packets.push_back(std::move(p));
    }
    ++encoded_;
    return packets;
  }

  // A picture of our own for the few macroblocks changed since the picture before; none
  // when it cannot be written.
  std::vector<H264Packet> encode_own(std::span<const uint8_t> nv12, std::span<const uint8_t> changed) {
    if (!stream_.ready() || !sparse_.has_base()) return {};
    SparsePicture pic;
    pic.nv12 = nv12;
    pic.width = width_;
    pic.height = height_;
    pic.changed = changed;
    pic.qp = bucket_.next_qp();
    H264Packet p;
    if (!sparse_.write(stream_.params(), stream_.own_head(), pic, p.data)) return {};
    return own_packet(std::move(p));
  }

  // A picture of our own for a page scrolled since the picture before, when the move
  // explains all but a few of its macroblocks; none otherwise.
  std::vector<H264Packet> encode_moved(std::span<const uint8_t> nv12, std::span<const uint8_t> unchanged) {
    const std::span<const uint8_t> before = stay_ ? before_view_ : std::span<const uint8_t>(before_);
    if (!stream_.ready() || !sparse_.has_base() || before.size() != nv12_size()) return {};
    const SliceParams& sp = stream_.params();
    hashed_ = true;
    const int32_t shift = shifts_.find(before.data(), nv12.data(), width_, height_, int32_t(sp.max_mv_rows) - 1);
    if (shift == 0) return {};
    const size_t code = plan_moves(before.data(), nv12.data(), width_, height_, shift, unchanged, plan_);
    if (code * kOwnShare > plan_.size()) return {};
    MovedPicture pic;
    pic.nv12 = nv12;
    pic.width = width_;
    pic.height = height_;
    pic.shift = shift;
    pic.plan = plan_;
    pic.qp = bucket_.next_qp();
    H264Packet p;
    if (!sparse_.write_moved(sp, stream_.own_head(), pic, p.data)) return {};
    ++moved_pictures_;
    return own_packet(std::move(p));
  }

  std::vector<H264Packet> own_packet(H264Packet&& p) {
    stream_.count_own();
    bucket_.spent(p.data.size());
    ++since_key_;
    own_bytes_ += p.data.size();
    ++own_pictures_;
    count_stats();
    std::vector<H264Packet> packets;
    packets.push_back(std::move(p));
    return packets;
  }

  size_t nv12_size() const { return size_t(width_) * height_ * 3 / 2; }

  // The source of the picture before, which a scrolled page is sought in: of a screen
  // (pictures with marks) only, and there only what changed is copied; nothing is when the
  // caller leaves its pictures where they lie.
  void keep_before(std::span<const uint8_t> nv12, std::span<const uint8_t> unchanged) {
    if (!hashed_) shifts_.forget();
    hashed_ = false;
    const size_t size = nv12_size();
    before_view_ = {};
    if (unchanged.empty() || nv12.size() < size) {
      before_.clear();
      return;
    }
    if (stay_) {
      before_view_ = nv12.first(size);
      return;
    }
    if (before_.size() != size || now_.size() != unchanged.size()) {
      before_.assign(nv12.begin(), nv12.begin() + ptrdiff_t(size));
      return;
    }
    const uint32_t mbw = (width_ + 15) / 16, mbh = (height_ + 15) / 16;
    const size_t luma = size_t(width_) * height_;
    for (uint32_t mby = 0; mby < mbh; ++mby)
      for (uint32_t mbx = 0; mbx < mbw;) {
        // The next changed macroblock of the row (marks are 0 or 1).
        const uint8_t* row = &now_[size_t(mby) * mbw];
        const auto* next = static_cast<const uint8_t*>(std::memchr(row + mbx, 1, mbw - mbx));
        if (!next) break;
        mbx = uint32_t(next - row);
        uint32_t end = mbx;
        while (end < mbw && row[end]) ++end;
        const size_t x0 = size_t(mbx) * 16, n = std::min<size_t>(size_t(end) * 16, width_) - x0;
        for (uint32_t y = mby * 16; y < std::min(height_, mby * 16 + 16); ++y)
          std::memcpy(&before_[y * size_t(width_) + x0], &nv12[y * size_t(width_) + x0], n);
        for (uint32_t y = mby * 8; y < std::min(height_ / 2, mby * 8 + 8); ++y)
          std::memcpy(&before_[luma + y * size_t(width_) + x0], &nv12[luma + y * size_t(width_) + x0], n);
        mbx = end;
      }
  }

  Status reconfigure(const EncoderSettings& s) override {
    auto p = x264_params(s);
    if (!p) return std::unexpected(p.error());
    // The rate lives in our bucket and changes on the fly; anything else (quantiser
    // cap, rate mode, keyframe spacing) makes the encoder again, and its next picture is
    // a keyframe. Before the first picture that costs nothing.
    bool on_the_fly = encoded_ > 0 && s.max_qp == current_.max_qp && s.rate_control == current_.rate_control &&
                      s.gop == current_.gop;
    if (!on_the_fly) return open(s);
    current_ = s;
    configure_bucket(s);
    return base::ok();
  }

 private:
  Status open(const EncoderSettings& s) {
    auto p = x264_params(s);
    if (!p) return std::unexpected(p.error());
    x264_t* enc = x264_encoder_open(&*p);
    if (!enc) return base::fail("x264_encoder_open failed");
    close();
    enc_ = enc;
    wide_search_ = false;
    stream_.reset();
    sparse_.forget();
    changed_.clear();
    before_.clear();
    before_view_ = {};
    shifts_.forget();
    since_key_ = 0;
    width_ = s.width;
    height_ = s.height;
    current_ = s;
    configure_bucket(s);
    return base::ok();
  }

  // The bucket fills at the mean rate in every mode. Filled at a peak-constrained
  // encoder's peak, a camera's noisy pictures (which always use up what the bucket
  // allows) came out at the peak on average: a meeting sent 1.5 times what its send
  // estimate left for video. The bucket's depth (a second unless set shorter) is the
  // room for peaks.
  void configure_bucket(const EncoderSettings& s) {
    bucket_.configure(s.bitrate, s.fps, kBaseQp, s.max_qp, s.buffer_ms);
  }

  // A scrolled page moves by a line or two (15-30 pixels): ultrafast's diamond search
  // misses that and codes the whole page anew, the uneven multi-hexagon finds it (a page
  // that moved with other changes beside it, a move our pictures do not take). On a
  // small changed area (typing, a video window) there is rarely such a move to find and
  // the wide search only costs time, so the diamond serves there. Pictures without marks
  // (a camera, a scaled screen) keep the search chosen last, the diamond at first.
  void choose_search(std::span<const uint8_t> unchanged) {
    if (unchanged.empty() || !enc_) return;
    const size_t changed = size_t(std::count(unchanged.begin(), unchanged.end(), uint8_t{0}));
    const bool wide = changed * 4 >= unchanged.size();
    if (wide == wide_search_) return;
    x264_param_t p;
    x264_encoder_parameters(enc_, &p);
    p.analyse.i_me_method = wide ? X264_ME_UMH : X264_ME_DIA;
    if (x264_encoder_reconfig(enc_, &p) == 0) wide_search_ = wide;
  }

  // VN_H264_STATS: every 30 pictures the bytes so far by kind go to the log (the VNC
  // benchmark's breakdown). The number tells the encoders of one process apart.
  void count_stats() {
    static const bool wanted = std::getenv("VN_H264_STATS") != nullptr;
    if (!wanted || (x264_pictures_ + own_pictures_) % 30 != 0) return;
    main::capture_log(cat("h264 stats #", serial_, ": x264 ", x264_pictures_, " pictures ", x264_bytes_,
                          " bytes, keyframes ", key_pictures_, " pictures ", key_bytes_, " bytes, ours ",
                          own_pictures_, " pictures ", own_bytes_, " bytes (", moved_pictures_, " scrolled)"));
  }

  void close() {
    if (enc_) x264_encoder_close(enc_);
    enc_ = nullptr;
  }

  x264_t* enc_ = nullptr;
  uint32_t width_ = 0, height_ = 0;
  uint64_t encoded_ = 0;
  EncoderSettings current_;
  RateBucket bucket_;
  bool wide_search_ = false;

  // Pictures of our own in place of x264's while at most one macroblock in kOwnShare
  // changed since the picture before, however many in a row: x264 knows nothing of them
  // and codes anew all that changed since its own last picture, at 7-9 ms a 1080p picture
  // however little changed. On typing and a 640x360 video area ours took a third to a
  // half less encoder time than x264's pictures. A page scrolled as a whole is ours too
  // while the move leaves at most one macroblock in kOwnShare to code, at about a third of
  // x264's time on a 1080p page (h264_bench's scroll figure); what else changed widely
  // goes to x264.
  static constexpr size_t kOwnShare = 4;
  StreamRewriter stream_;
  SparseWriter sparse_;
  mutable std::vector<uint8_t> padded_;
  std::vector<uint8_t> changed_, flags_;  // per macroblock: changed since x264's last picture
  std::vector<uint8_t> now_;              // per macroblock: changed since the picture before
  // Scrolled pages: the picture before's source (empty when not known; the caller's own
  // while its pictures stay), whether this picture's rows were hashed, the plan.
  std::vector<uint8_t> before_;
  std::span<const uint8_t> before_view_;
  bool stay_ = false;
  bool hashed_ = false;
  ShiftFinder shifts_;
  std::vector<MovePlan> plan_;
  uint64_t since_key_ = 0;
  // Bytes and pictures by kind (keyframes among x264's).
  static inline std::atomic<uint32_t> serials_{0};
  const uint32_t serial_ = ++serials_;
  uint64_t own_bytes_ = 0, x264_bytes_ = 0, key_bytes_ = 0;
  uint64_t own_pictures_ = 0, x264_pictures_ = 0, key_pictures_ = 0, moved_pictures_ = 0;
};

}  // namespace

EncoderCandidate x264_candidate() {
  return EncoderCandidate{"x264", [](const EncoderSettings& s) { return X264Backend::setup(s); }};
}

}  // namespace h264
