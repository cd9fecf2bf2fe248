// H.264 through our encoder and decoder against bare libx264 / libavcodec loops
// with the same settings, on 1920x1080 of a moving test pattern.
// Prints CPU time per frame, bits per second, and the ratio ours/bare at the end.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "media/codec/h264_decoder.hpp"
#include "media/codec/h264_encoder.hpp"
#include "media/codec/h264_x264.hpp"

namespace {

constexpr uint32_t kW = 1920, kH = 1080, kFps = 60, kRate = 8'000'000;
constexpr int kPictures = 16;   // distinct pictures, cycled
// 120 pictures run through the 16 distinct ones seven and a half times, with a jump in the motion
// at each wrap from picture 15 to picture 0.
constexpr int kFrames = 120;    // encoded per iteration block: 2 s of video

// Sums the CPU time of the threads in the process, so work done by codec worker threads counts,
// which a per-thread clock would miss.
double process_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A pattern that moves every picture: diagonal bars, a moving block and chroma ramps.
const std::vector<std::vector<uint8_t>>& pictures() {
  // Made once and shared by the encode benchmarks and stream(); the 16 pictures of 3,110,400 bytes
  // hold about 50 MB until exit.
  static const auto pics = [] {
    std::vector<std::vector<uint8_t>> v;
    for (int t = 0; t < kPictures; ++t) {
      std::vector<uint8_t> p(size_t(kW) * kH * 3 / 2);
      for (uint32_t r = 0; r < kH; ++r)
        for (uint32_t c = 0; c < kW; ++c) {
          // The block moves 40 columns per picture; at t = 15 it covers columns 700 to 999, still
          // inside the frame.
          bool block = c >= uint32_t(100 + 40 * t) && c < uint32_t(400 + 40 * t) && r >= 300 && r < 600;
          // Outside the block luma stays within 16 to 166. For c = 30, r = 0, t = 0 the bar term
          // is 30 / 24 % 2 = 1, giving 120, and the fine texture is 150 % 31 = 26, so the sample
          // is 162.
          p[size_t(r) * kW + c] = block ? 235 : uint8_t(16 + ((c + r + 6 * t) / 24 % 2) * 120 + (c * 5 + r * 3) % 31);
        }
      // NV12 chroma has half the rows but the full row width in bytes: U sits at even c and V
      // right after it, both between 64 and 191.
      for (uint32_t r = 0; r < kH / 2; ++r)
        for (uint32_t c = 0; c < kW; c += 2) {
          p[size_t(kW) * kH + size_t(r) * kW + c] = uint8_t(64 + (r + 2 * t) % 128);
          p[size_t(kW) * kH + size_t(r) * kW + c + 1] = uint8_t(64 + (c / 2 + 3 * t) % 128);
        }
      v.push_back(std::move(p));
    }
    return v;
  }();
  return pics;
}

struct Figure {
  double cpu_per_frame = 0;
};
// A function-local static, so the map exists whenever report or the printer first asks for it,
// whatever the order of static initialisation.
std::map<std::string, Figure>& figures() {
  static std::map<std::string, Figure> f;
  return f;
}

// bits_per_second is the rate of the stream at 60 pictures a second, not the processing speed:
// 2,000,000 bytes over 120 frames give 8,000,000. A later call with the same key replaces the
// stored figure.
void report(benchmark::State& state, const char* key, double cpu, uint64_t frames, uint64_t bytes) {
  double per_frame = frames ? cpu / double(frames) : 0;
  state.counters["cpu_ms_per_frame"] = per_frame * 1000;
  if (bytes) state.counters["bits_per_second"] = double(bytes) * 8 / double(frames) * kFps;
  state.counters["frames_per_cpu_second"] = per_frame > 0 ? 1 / per_frame : 0;
  figures()[key].cpu_per_frame = per_frame;
}

void BM_EncodeOurs(benchmark::State& state) {
  const auto& pics = pictures();
  uint64_t frames = 0, bytes = 0;
  double cpu = 0;
  for (auto _ : state) {
    // Each iteration starts with a fresh encoder, opened before t0 so that its setup stays out of
    // the per-frame figure.
    auto enc = h264::H264Encoder::open(kW, kH, kFps, kRate);
    if (!enc) {
      // Returning early also skips report, so a failed run stores no figure for the ratio at exit.
      state.SkipWithError(enc.error().text().c_str());
      return;
    }
    double t0 = process_cpu_seconds();
    for (int i = 0; i < kFrames; ++i) {
      auto r = enc->encode_nv12(pics[size_t(i % kPictures)]);
      if (!r) {
        state.SkipWithError(r.error().text().c_str());
        return;
      }
      for (const auto& p : *r) bytes += p.data.size();
    }
    cpu += process_cpu_seconds() - t0;
    frames += kFrames;
  }
  report(state, "encode_ours", cpu, frames, bytes);
}

void BM_EncodeBareX264(benchmark::State& state) {
  const auto& pics = pictures();
  // The very settings our encoder opens with.
  auto ours = h264::H264Encoder::open(kW, kH, kFps, kRate);
  // This encoder encodes nothing; it is opened only to read its settings.
  if (!ours) {
    state.SkipWithError(ours.error().text().c_str());
    return;
  }
  auto param = h264::x264_params(ours->settings());
  if (!param) {
    state.SkipWithError(param.error().text().c_str());
    return;
  }
  uint64_t frames = 0, bytes = 0;
  double cpu = 0;
  for (auto _ : state) {
    // A copy per iteration, since x264_encoder_open takes a non-const pointer and each run should
    // start from the same parameters.
    x264_param_t p = *param;
    x264_t* enc = x264_encoder_open(&p);
    double t0 = process_cpu_seconds();
    x264_picture_t in, out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    // Both strides are 1920 bytes, as a chroma row holds 960 two-byte UV pairs.
    in.img.i_stride[0] = in.img.i_stride[1] = int(kW);
    for (int i = 0; i < kFrames; ++i) {
      auto& pic = pics[size_t(i % kPictures)];
      // x264 declares its plane pointers non-const. These pictures are shared with the other
      // benchmarks, so nothing may write through them.
      in.img.plane[0] = const_cast<uint8_t*>(pic.data());
      in.img.plane[1] = const_cast<uint8_t*>(pic.data()) + size_t(kW) * kH;
      in.i_pts = i;
      x264_nal_t* nals;
      int count;
      // The return value is the byte count of the NAL units, 0 when no picture came out and
      // negative on an error, so only positive sizes are added.
      int size = x264_encoder_encode(enc, &nals, &count, &in, &out);
      if (size > 0) bytes += uint64_t(size);
    }
    cpu += process_cpu_seconds() - t0;
    frames += kFrames;
    x264_encoder_close(enc);
  }
  report(state, "encode_bare", cpu, frames, bytes);
}

// Encoded once by our encoder, so both decoders get identical input. If the encoder can't open,
// the list stays empty; a picture that fails to encode is left out.
const std::vector<std::vector<uint8_t>>& stream() {
  static const auto s = [] {
    std::vector<std::vector<uint8_t>> v;
    auto enc = h264::H264Encoder::open(kW, kH, kFps, kRate);
    for (int i = 0; enc && i < kFrames; ++i) {
      auto r = enc->encode_nv12(pictures()[size_t(i % kPictures)]);
      if (r)
        for (auto& p : *r) v.push_back(std::move(p.data));
    }
    return v;
  }();
  return s;
}

void BM_DecodeOurs(benchmark::State& state) {
  // Fetched before the timing starts, because the first call encodes the whole stream.
  const auto& s = stream();
  uint64_t frames = 0, bytes = 0;
  double cpu = 0;
  for (auto _ : state) {
    auto dec = h264::H264Decoder::open(kW, kH, false);
    if (!dec) {
      state.SkipWithError(dec.error().text().c_str());
      return;
    }
    double t0 = process_cpu_seconds();
    for (const auto& au : s) {
      auto r = h264::process_input(*dec, au);
      // An error and a call that yields no picture both leave the count alone, so the CPU time is
      // divided by pictures that really came out.
      if (r && *r) ++frames;
      bytes += au.size();
    }
    cpu += process_cpu_seconds() - t0;
  }
  report(state, "decode_ours", cpu, frames, bytes);
}

void BM_DecodeBareAvcodec(benchmark::State& state) {
  const auto& s = stream();
  av_log_set_level(AV_LOG_QUIET);
  uint64_t frames = 0, bytes = 0;
  double cpu = 0;
  for (auto _ : state) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Slice threading avoids the added picture delay of frame threading, and a thread count of 0
    // lets libavcodec choose the number.
    ctx->thread_type = FF_THREAD_SLICE;
    ctx->thread_count = 0;
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    double t0 = process_cpu_seconds();
    for (const auto& au : s) {
      // av_new_packet adds the zeroed padding that libavcodec's bitstream readers need past the
      // end of the data. The allocation and the copy fall within the measured time.
      av_new_packet(pkt, int(au.size()));
      std::memcpy(pkt->data, au.data(), au.size());
      avcodec_send_packet(ctx, pkt);
      av_packet_unref(pkt);
      // Takes out whatever pictures are ready before the next packet is sent; any nonzero result,
      // such as EAGAIN, ends the loop.
      while (avcodec_receive_frame(ctx, frame) == 0) {
        ++frames;
        benchmark::DoNotOptimize(frame->data[0][0]);
        av_frame_unref(frame);
      }
      bytes += au.size();
    }
    cpu += process_cpu_seconds() - t0;
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
  }
  report(state, "decode_bare", cpu, frames, bytes);
}

// Ours against bare in throughput (frames per CPU second): 1.0 means no overhead.
struct RatioPrinter {
  RatioPrinter() { figures(); }  // built first, so it outlives this printer
  ~RatioPrinter() {
    auto& f = figures();
    auto ratio = [&](const char* ours, const char* bare) {
      // The count checks come first because operator[] would insert a missing key. A benchmark
      // that was filtered out or failed thus prints no ratio.
      if (!f.count(ours) || !f.count(bare) || f[ours].cpu_per_frame <= 0) return;
      // Throughput is the inverse of time, so bare goes on top: 8 ms bare against 10 ms ours
      // prints 0.800.
      std::printf("%s / %s throughput ratio: %.3f (%.2f ms vs %.2f ms CPU per frame)\n", ours, bare,
                  f[bare].cpu_per_frame / f[ours].cpu_per_frame, f[ours].cpu_per_frame * 1000,
                  f[bare].cpu_per_frame * 1000);
    };
    ratio("encode_ours", "encode_bare");
    ratio("decode_ours", "decode_bare");
  }
} ratio_printer;

}  // namespace

// The iteration count is fixed because one iteration already encodes 120 pictures. Process CPU
// time takes in the worker threads.
BENCHMARK(BM_EncodeBareX264)->Iterations(2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_EncodeOurs)->Iterations(2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_DecodeBareAvcodec)->Iterations(3)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_DecodeOurs)->Iterations(3)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
