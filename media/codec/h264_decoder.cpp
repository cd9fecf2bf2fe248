// libavcodec's h264 decoder in low-delay mode; frames are handed on as NV12 with
// the macroblock-padded frame size, as a hardware decoder would deliver them.
#include "media/codec/h264_decoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <bit>
#include <cstring>
#include <mutex>

#include "app/logs.hpp"
#include "media/codec/h264_text.hpp"

namespace h264 {

struct H264Decoder::Impl {
  AVCodecContext* ctx = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* sws = nullptr;

  ~Impl() {
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
  }
};

namespace {

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return cat(buf, " (", err, ")");
}

// Lays the frame into `d.picture` as NV12 of the padded size; false for a frame
// that cannot be laid out (zero size, unknown format).
bool store_picture(H264Decoder& d, H264Decoder::Impl& impl, const AVFrame* f) {
  if (f->width <= 0 || f->height <= 0) return false;
  uint32_t fw = uint32_t(f->width), fh = uint32_t(f->height);
  uint32_t pw = (fw + 15) & ~15u, ph = (fh + 15) & ~15u;
  if (impl.ctx->coded_width >= f->width && impl.ctx->coded_height >= f->height) {
    pw = uint32_t(impl.ctx->coded_width);
    ph = uint32_t(impl.ctx->coded_height);
  }
  // A change of the frame size is the stream change of a hardware decoder: sizes anew.
  if (pw != d.width || ph != d.height || (d.use_aperture && (fw != d.display_width || fh != d.display_height))) {
    d.width = pw;
    d.height = ph;
    if (d.use_aperture) {
      bool sane = fw >= 16 && fw <= pw && fh >= 16 && fh <= ph;
      d.display_width = sane ? fw : pw;
      d.display_height = sane ? fh : ph;
    }
  }
  d.stride = d.width;
  size_t stride = d.stride;
  size_t luma = stride * d.height;
  d.picture.resize(luma + stride * (d.height / 2));
  uint8_t* y = d.picture.data();
  uint8_t* uv = y + luma;
  uint32_t cw = (fw + 1) / 2, ch = (fh + 1) / 2;
  auto fmt = AVPixelFormat(f->format);
  if (fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P) {
    for (uint32_t r = 0; r < fh; ++r) std::memcpy(y + r * stride, f->data[0] + ptrdiff_t(r) * f->linesize[0], fw);
    for (uint32_t r = 0; r < ch; ++r) {
      const uint8_t* u = f->data[1] + ptrdiff_t(r) * f->linesize[1];
      const uint8_t* v = f->data[2] + ptrdiff_t(r) * f->linesize[2];
      uint8_t* o = uv + r * stride;
      // Pairs built as 16-bit words (U in the low byte): the compiler vectorises this.
      for (uint32_t c = 0; c < cw; ++c) {
        uint16_t pair = std::endian::native == std::endian::little ? uint16_t(u[c] | (uint16_t(v[c]) << 8))
                                                                   : uint16_t(v[c] | (uint16_t(u[c]) << 8));
        std::memcpy(o + 2 * c, &pair, 2);
      }
    }
  } else if (fmt == AV_PIX_FMT_NV12) {
    for (uint32_t r = 0; r < fh; ++r) std::memcpy(y + r * stride, f->data[0] + ptrdiff_t(r) * f->linesize[0], fw);
    for (uint32_t r = 0; r < ch; ++r)
      std::memcpy(uv + r * stride, f->data[1] + ptrdiff_t(r) * f->linesize[1], size_t(cw) * 2);
  } else {
    // High 4:2:2 / 4:4:4 or high bit depth streams from other senders.
    impl.sws = sws_getCachedContext(impl.sws, f->width, f->height, fmt, f->width, f->height, AV_PIX_FMT_NV12,
                                    SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!impl.sws) return false;
    uint8_t* dst[4] = {y, uv, nullptr, nullptr};
    int dst_stride[4] = {int(stride), int(stride), 0, 0};
    if (sws_scale(impl.sws, f->data, f->linesize, 0, f->height, dst, dst_stride) <= 0) return false;
  }
  // Padding: black luma, neutral chroma.
  for (uint32_t r = 0; r < d.height; ++r) {
    uint8_t* row = y + r * stride;
    if (r >= fh) std::memset(row, 16, stride);
    else if (fw < stride) std::memset(row + fw, 16, stride - fw);
  }
  for (uint32_t r = 0; r < d.height / 2; ++r) {
    uint8_t* row = uv + r * stride;
    if (r >= ch) std::memset(row, 128, stride);
    else if (size_t(cw) * 2 < stride) std::memset(row + size_t(cw) * 2, 128, stride - size_t(cw) * 2);
  }
  return true;
}

// Takes every frame the decoder has ready; true when one became the picture.
Result<bool> drain(H264Decoder& d, H264Decoder::Impl& impl) {
  bool got = false;
  for (;;) {
    int rc = avcodec_receive_frame(impl.ctx, impl.frame);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return got;
    if (rc < 0) return base::fail(cat("ProcessOutput: ", av_text(rc)));
    if (store_picture(d, impl, impl.frame)) got = true;
    av_frame_unref(impl.frame);
  }
}

}  // namespace

H264Decoder::H264Decoder() : impl_(std::make_unique<Impl>()) {}
H264Decoder::H264Decoder(H264Decoder&&) noexcept = default;
H264Decoder& H264Decoder::operator=(H264Decoder&&) noexcept = default;
H264Decoder::~H264Decoder() = default;

Result<H264Decoder> H264Decoder::open(uint32_t width, uint32_t height, bool use_aperture) {
  // Damaged input is reported through our results; libavcodec's own chatter is not wanted.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  // No hardware decoder here; the software pass has libavcodec's h264 decoder.
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  std::string name = "libavcodec h264";
  auto candidate_failed = [&](const std::string& why) -> Result<H264Decoder> {
    main::capture_log(cat("h264 decoder ", name, ": ", why));
    return base::fail("kein H.264 Decoder gefunden");
  };
  if (!codec) return candidate_failed("not built into libavcodec");
  H264Decoder d;
  d.name = name;
  d.use_aperture = use_aperture;
  d.stride = width;
  d.width = d.display_width = width;
  d.height = d.display_height = height;
  Impl& impl = *d.impl_;
  impl.ctx = avcodec_alloc_context3(codec);
  impl.packet = av_packet_alloc();
  impl.frame = av_frame_alloc();
  if (!impl.ctx || !impl.packet || !impl.frame) return candidate_failed("out of memory");
  impl.ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // Slice threads keep one picture in, one picture out; frame threads would add delay.
  impl.ctx->thread_type = FF_THREAD_SLICE;
  impl.ctx->thread_count = 0;
  // The largest frame H.264 allows (level 6.2: 139264 macroblocks); a stream that
  // claims more is refused instead of allocating gigabytes.
  impl.ctx->max_pixels = 139'264 * 256;
  if (width > 0 && height > 0 && width <= 16384 && height <= 16384) {
    impl.ctx->width = int(width);
    impl.ctx->height = int(height);
  }
  int rc = avcodec_open2(impl.ctx, codec, nullptr);
  if (rc < 0) return candidate_failed(cat("avcodec_open2: ", av_text(rc)));
  main::capture_log(cat("h264 decoder: ", d.name, " (CPU, synchronous, low latency) ", width, "x", height));
  return d;
}

Result<bool> process_input(H264Decoder& d, std::span<const uint8_t> data) {
  H264Decoder::Impl& impl = *d.impl_;
  // An empty packet would tell libavcodec the stream has ended.
  if (data.empty()) return false;
  if (data.size() > size_t(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE)
    return base::fail("ProcessInput: access unit too large");
  // libavcodec reads up to the padding size past the end of its input.
  if (av_new_packet(impl.packet, int(data.size())) < 0) return base::fail("ProcessInput: out of memory");
  std::memcpy(impl.packet->data, data.data(), data.size());
  struct Unref {
    AVPacket* p;
    ~Unref() { av_packet_unref(p); }
  } unref{impl.packet};

  bool got = false;
  int rc = avcodec_send_packet(impl.ctx, impl.packet);
  for (int retry = 0; rc == AVERROR(EAGAIN); ++retry) {
    if (retry == 4) return base::fail(cat("ProcessInput (retry): ", av_text(rc)));
    auto r = drain(d, impl);
    if (!r) return std::unexpected(r.error());
    got |= *r;
    rc = avcodec_send_packet(impl.ctx, impl.packet);
    if (rc < 0 && rc != AVERROR(EAGAIN)) return base::fail(cat("ProcessInput (retry): ", av_text(rc)));
  }
  if (rc < 0) return base::fail(cat("ProcessInput: ", av_text(rc)));
  auto r = drain(d, impl);
  if (!r) return std::unexpected(r.error());
  return got || *r;
}

}  // namespace h264
