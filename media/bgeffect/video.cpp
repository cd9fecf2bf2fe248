/*
 * Decodes a background picture or video with FFmpeg and turns it into NV12 at the size asked for.
 * A still picture is decoded, trimmed to even sides, converted, cropped and wrapped in a slot. A
 * video is played by reader_thread(), which opens a MediaReader and then alternates between
 * feeding packets to the decoder and taking frames out, which are paced, converted, cropped and
 * published. At the end of the file the decoder is drained, the file is sought back to its start
 * and the timeline runs on. An error ends the thread with `failed` set on the slot; `stop` ends it
 * without one.
 */
#include "media/bgeffect/video.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "media/bgeffect/bmp.hpp"
#include "media/bgeffect/compose.hpp"
#include "media/codec/colour_convert.hpp"
#include "media/codec/image_codec.hpp"

namespace bgeffect::video {

// The code is printed as unsigned hex, so a negative FFmpeg error shows its bit pattern: -22
// becomes "(0xFFFFFFEA)".
std::string error_text(int e) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(e, buf, sizeof buf);
  char code[32];
  std::snprintf(code, sizeof code, " (0x%08X)", unsigned(e));
  return std::string(buf) + code;
}

std::string no_nv12_error(int e) { return "no NV12: " + error_text(e); }
std::string read_error(int e) { return "read: " + error_text(e); }
std::string seek_error(int e) { return "seek: " + error_text(e); }

// Owns everything one open file needs. The release functions accept null, so a reader that
// open_reader() left half built is cleaned up the same way. The converter `sws` is kept between
// frames, together with the size and format it was made for.
struct MediaReader {
  AVFormatContext* fmt = nullptr;
  AVCodecContext* dec = nullptr;
  int stream = -1;
  SwsContext* sws = nullptr;
  uint32_t sws_w = 0, sws_h = 0;
  int sws_fmt = -1;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;

  ~MediaReader() {
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
  }
};

// None as well for another stream than the opened one, before a decoder exists, or when a side is
// below 2, which would round down to 0. A 1921x1081 stream gives 1920x1080.
std::optional<std::pair<uint32_t, uint32_t>> current_media_type(const MediaReader& r, int stream_index) {
  if (!r.dec || stream_index != r.stream) return std::nullopt;
  if (r.dec->width < 2 || r.dec->height < 2) return std::nullopt;
  return std::pair{uint32_t(r.dec->width) & ~1u, uint32_t(r.dec->height) & ~1u};
}

// NV12 stores one colour pair per 2x2 block, so an odd last column or row is left out before
// converting; alpha is dropped.
std::shared_ptr<FrameSlot> image_to_nv12(std::span<const uint8_t> bytes, uint32_t tw, uint32_t th, float px,
                                         float py) {
  auto pic = is_bmp(bytes) ? decode_bmp(bytes, kMaxImageSide, kMaxImageSide)
                            : imagecodec::decode_rgba(bytes, kMaxImageSide, kMaxImageSide);
  if (!pic) return nullptr;
  uint32_t w = pic->width, h = pic->height;
  if (w < 2 || h < 2 || pic->rgba.size() < uint64_t(w) * h * 4) return nullptr;
  uint32_t ew = w & ~1u, eh = h & ~1u;
  std::vector<uint8_t> rgb(size_t(ew) * eh * 3);
  for (uint32_t y = 0; y < eh; ++y) {
    // Source rows step by the full width, target rows by the even one: for a 5 pixel wide picture
    // 20 bytes are stepped over and 16 of them read.
    const uint8_t* s = pic->rgba.data() + size_t(y) * w * 4;
    uint8_t* d = rgb.data() + size_t(y) * ew * 3;
    for (uint32_t x = 0; x < ew; ++x) {
      d[3 * x] = s[4 * x];
      d[3 * x + 1] = s[4 * x + 1];
      d[3 * x + 2] = s[4 * x + 2];
    }
  }
  std::vector<uint8_t> nv12, fitted;
  h264::rgb_to_nv12(rgb, ew, eh, nv12);
  if (!compose::crop_to_aspect_nv12(nv12, ew, eh, tw, th, px, py, fitted)) return nullptr;
  return make_still_slot(std::move(fitted));
}

namespace {

struct Failure {
  std::string text;
};

// Opens the file and its first video stream's decoder; a text on failure.
std::optional<std::string> open_reader(MediaReader& r, const std::string& path) {
  int e = avformat_open_input(&r.fmt, path.c_str(), nullptr, nullptr);
  if (e < 0) return "open: " + error_text(e);
  // A file without any packet ends its probing early; its stream header still counts.
  e = avformat_find_stream_info(r.fmt, nullptr);
  if (e < 0 && e != AVERROR_EOF) return "open: " + error_text(e);
  const AVCodec* codec = nullptr;
  r.stream = av_find_best_stream(r.fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (r.stream < 0) return "open: " + error_text(r.stream);
  if (!codec) return "open: " + error_text(AVERROR_DECODER_NOT_FOUND);
  // The other streams' packets are read too: their times tell a file cut short from a whole one.
  const AVCodecParameters* par = r.fmt->streams[r.stream]->codecpar;
  // Negative sides are refused first, since they would turn into huge values as unsigned. The
  // limit is on the area, 67,108,864 pixels, so 16384x4096 still passes.
  if (par->width < 0 || par->height < 0 ||
      uint64_t(par->width) * uint64_t(par->height) > kMaxVideoSide * kMaxVideoSide)
    return "open: " + error_text(AVERROR(EINVAL)) + " - " + std::to_string(par->width) + "x" +
           std::to_string(par->height);
  r.dec = avcodec_alloc_context3(codec);
  if (!r.dec) return "open: " + error_text(AVERROR(ENOMEM));
  e = avcodec_parameters_to_context(r.dec, par);
  if (e < 0) return "open: " + error_text(e);
  // Frames that grow beyond the limit later are refused by the decoder itself.
  r.dec->max_pixels = int64_t(kMaxVideoSide * kMaxVideoSide);
  r.dec->thread_count = 2;
  e = avcodec_open2(r.dec, codec, nullptr);
  if (e < 0) return "open: " + error_text(e);
  r.pkt = av_packet_alloc();
  r.frame = av_frame_alloc();
  if (!r.pkt || !r.frame) return "media type: " + error_text(AVERROR(ENOMEM));
  return std::nullopt;
}

// The decoded frame as packed NV12 of its even size; false when it cannot be converted.
bool frame_to_nv12(MediaReader& r, const AVFrame* f, std::vector<uint8_t>& out, uint32_t& w, uint32_t& h) {
  if (f->width < 2 || f->height < 2) return false;
  w = uint32_t(f->width) & ~1u;
  h = uint32_t(f->height) & ~1u;
  if (uint64_t(w) * h > kMaxVideoSide * kMaxVideoSide) return false;
  // The converter is rebuilt when size or pixel format changes in mid-stream, and tried again if
  // the last attempt gave none. Source and target sizes are equal, so it changes the format
  // without scaling.
  if (!r.sws || r.sws_w != w || r.sws_h != h || r.sws_fmt != f->format) {
    sws_freeContext(r.sws);
    r.sws = sws_getContext(int(w), int(h), AVPixelFormat(f->format), int(w), int(h), AV_PIX_FMT_NV12, SWS_POINT,
                           nullptr, nullptr, nullptr);
    r.sws_w = w;
    r.sws_h = h;
    r.sws_fmt = f->format;
    if (!r.sws) return false;
  }
  out.resize(size_t(w) * h * 3 / 2);
  // The colour plane follows the brightness plane directly: at 1920x1080 it begins at byte
  // 2,073,600 of 3,110,400. Both planes have rows of `w` bytes.
  uint8_t* dst[4] = {out.data(), out.data() + size_t(w) * h, nullptr, nullptr};
  int dst_stride[4] = {int(w), int(w), 0, 0};
  return sws_scale(r.sws, f->data, f->linesize, 0, int(h), dst, dst_stride) == int(h);
}

// True when the file ends well before the duration its header announces: it was cut short.
// A file that announces nothing cannot tell and plays what it has.
bool cut_short(const MediaReader& r, int64_t reached) {
  int64_t announced = r.fmt->duration;
  if (announced == AV_NOPTS_VALUE || announced <= 0) return false;
  // A duration guessed from the bit rate is no announcement.
  if (r.fmt->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return false;
  // The tolerance is a twentieth of the duration, but at least 250 ms: a 60 s file must reach 57
  // s, a 2 s file 1.75 s.
  return reached + std::max<int64_t>(announced / 20, 250'000) < announced;
}

}  // namespace

void reader_thread(base::Sender<bool> status, std::string path, std::shared_ptr<FrameSlot> slot, uint32_t tw,
                   uint32_t th, float px, float py) {
  reader_thread(std::move(status), std::move(path), std::move(slot), tw, th, px, py, *base::system_clock());
}

// Sends true once the file is open and has a usable size, before any frame is decoded, so a later
// error sends false after that true. Stopping sends nothing further.
void reader_thread(base::Sender<bool> status, std::string path, std::shared_ptr<FrameSlot> slot, uint32_t tw,
                   uint32_t th, float px, float py, base::Clock& clock) {
  using namespace std::chrono;
  auto fail = [&](const std::string& text) {
    std::fprintf(stderr, "[backgrounds] video %s: %s\n", path.c_str(), text.c_str());
    // Set before the status goes out, so that whoever receives false already finds the slot
    // marked.
    slot->failed.store(true);
    status.send(false);
  };
  MediaReader r;
  if (auto err = open_reader(r, path)) return fail(*err);
  auto size = current_media_type(r, r.stream);
  if (!size) return fail("no frame size");

  status.send(true);
  auto start = clock.now();
  int64_t loop_offset = 0;  // 100 ns units
  int64_t last_pts = 0;
  uint64_t published = 0;
  const AVRational tb = r.fmt->streams[r.stream]->time_base;
  const int64_t first = r.fmt->streams[r.stream]->start_time == AV_NOPTS_VALUE ? 0 : r.fmt->streams[r.stream]->start_time;
  std::vector<uint8_t> nv12, fitted;
  bool draining = false;
  // How far into the file its packets reached, in AV_TIME_BASE units after its start.
  const int64_t file_start = r.fmt->start_time == AV_NOPTS_VALUE ? 0 : r.fmt->start_time;
  int64_t reached = 0;

  // One decoded frame: pace it, fit it, publish it.
  auto handle = [&](const AVFrame* f) {
    int64_t ts = f->best_effort_timestamp;
    // Times are counted from the stream's start in 100 ns units: 512 ticks of 1/15360 s become
    // 333,333. A frame without a time is placed one thirtieth of a second after the one before.
    int64_t pts100 = ts == AV_NOPTS_VALUE ? last_pts + 333'333 : av_rescale_q(ts - first, tb, AVRational{1, 10'000'000});
    last_pts = pts100;
    auto t = nanoseconds(std::max<int64_t>(0, pts100 + loop_offset) * 100);
    auto due = start + t;
    // Sleep in short steps so a stop is noticed within a frame.
    for (auto now = clock.now(); due > now && !slot->stop.load(); now = clock.now())
      clock.sleep_for(std::min<nanoseconds>(due - now, milliseconds(20)));
    auto late = clock.now() - due;
    // After falling more than half a second behind, the start is moved so that this frame is due
    // now. Otherwise the following frames would be rushed out without a pause until the delay was
    // made up.
    if (late > milliseconds(500)) start = clock.now() - t;
    uint32_t w = 0, h = 0;
    if (!frame_to_nv12(r, f, nv12, w, h)) return;
    if (!compose::crop_to_aspect_nv12(nv12, w, h, tw, th, px, py, fitted)) return;
    slot->publish(std::move(fitted));
    // The vector was moved from; this gives it a known empty state before the next crop fills it.
    fitted = {};
    ++published;
  };

  while (!slot->stop.load()) {
    int e = 0;
    if (!draining) {
      e = av_read_frame(r.fmt, r.pkt);
      if (e == AVERROR_EOF) {
        if (cut_short(r, reached)) return fail(read_error(e));
        draining = true;
        // An empty packet tells the decoder that no more input comes, so it hands out the frames
        // it still holds back.
        e = avcodec_send_packet(r.dec, nullptr);
      } else if (e < 0) {
        return fail(read_error(e));
      } else {
        int64_t ts = r.pkt->pts != AV_NOPTS_VALUE ? r.pkt->pts : r.pkt->dts;
        if (ts != AV_NOPTS_VALUE) {
          // Each stream counts in its own time base: with 1/90000, a packet at 180000 lasting 3000
          // ends at 2,033,333 µs, before the file's start is taken off.
          const AVRational stb = r.fmt->streams[r.pkt->stream_index]->time_base;
          int64_t end = av_rescale_q(ts + std::max<int64_t>(r.pkt->duration, 0), stb, AVRational{1, AV_TIME_BASE}) - file_start;
          reached = std::max(reached, end);
        }
        if (r.pkt->stream_index == r.stream) e = avcodec_send_packet(r.dec, r.pkt);
        av_packet_unref(r.pkt);
        // A packet the decoder refuses is skipped like an unconvertible sample.
        if (e < 0 && e != AVERROR(EAGAIN)) e = 0;
      }
    }
    // Every frame the decoder has ready.
    bool ended = false;
    while (!slot->stop.load()) {
      e = avcodec_receive_frame(r.dec, r.frame);
      if (e == AVERROR(EAGAIN)) {
        // While draining no packet follows, so a request for more input counts as the end;
        // otherwise the loop would ask again forever.
        ended = draining;
        break;
      }
      if (e == AVERROR_EOF) {
        ended = true;
        break;
      }
      if (e < 0) {
        // An error during draining ends this round of the file. Before that, the outer loop goes
        // on with the next packet.
        if (draining) {
          ended = true;
          break;
        }
        break;  // a broken frame: skip it
      }
      handle(r.frame);
      av_frame_unref(r.frame);
    }
    if (!ended) continue;
    // Without this check a file whose frames all fail to decode or convert would be read over and
    // over without a result.
    if (published == 0) return fail("video has no frames");
    e = av_seek_frame(r.fmt, r.stream, r.fmt->streams[r.stream]->start_time == AV_NOPTS_VALUE ? 0 : first,
                      AVSEEK_FLAG_BACKWARD);
    if (e < 0) return fail(seek_error(e));
    // A drained decoder accepts no packets until it is flushed, so this has to come before the
    // next read.
    avcodec_flush_buffers(r.dec);
    draining = false;
    // The next round starts one thirtieth of a second after the last frame: if that was at
    // 99,600,000, the offset grows by 99,933,333. `start` stays, so pacing runs on across the
    // seam.
    loop_offset += last_pts + 333'333;
  }
}

}  // namespace bgeffect::video
