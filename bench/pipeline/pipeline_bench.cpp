// The host's picture path end to end at 1920x1080, 30 pictures a second of a moving
// test pattern: the capturer's frame fetched as the capture loop does (packed RGB or
// NV12, also counted apart as fetch) and encoded by the encoder thread's per-picture
// work, against the bare encoder calls on ready-made input. Counters: CPU ms per picture (process CPU time, so encoder
// threads count), bits per second at 30 pictures a second, and ours / bare.
#include <benchmark/benchmark.h>

#include <time.h>

#include <memory>
#include <vector>

#include "base/clock.hpp"
#include "host/capture_loop_frames.hpp"
#include "host/encoder_thread.hpp"
#include "media/codec/colour_convert.hpp"
#include "media/codec/encoder.hpp"
#include "media/codec/h264_encoder.hpp"
#include "media/codec/h264_x264.hpp"
#include "net/codec.hpp"

namespace {

// Compares the host's fetch and encode steps with a bare encoder, once for JPEG and once for
// H.264. In each iteration PatternCapturer moves to the next picture, PictureEncoder handles it
// with the settings held in Path, and the bare encoder then gets the same picture, found through
// index(), from input converted before the loop. CPU time is read between the steps and summed,
// and report turns the sums into figures per picture. The loop is not paced: 30 pictures a second
// enters only into the bit rates.
constexpr uint32_t kW = 1920, kH = 1080, kFps = 30;
// The pictures are held in memory as BGRA, 8,294,400 bytes each, so 30 of them take about 249 MB.
constexpr int kPictures = 30;

// Counts all threads of the process, so work that a thread goes on doing after a call returns is
// charged to whichever step is being measured then.
double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A desktop-like picture: a still gradient, text-like stripes, and a 320x240 window
// that moves 24 px right and 8 px down per picture.
std::vector<uint8_t> bgra_picture(int t) {
  std::vector<uint8_t> p(size_t{kW} * kH * 4);
  // The remainders keep the window wholly inside the picture. Within 30 pictures neither wraps: at
  // t = 29 the corner is at 796, 312.
  const uint32_t bx = uint32_t(100 + 24 * t) % (kW - 320), by = uint32_t(80 + 8 * t) % (kH - 240);
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      uint8_t* px = p.data() + (size_t{y} * kW + x) * 4;
      uint8_t b = uint8_t(x / 8), g = uint8_t(y / 5), r = uint8_t(90);
      // Darkens 5 of every 9 columns in 12 of every 24 rows; the window is drawn afterwards and so
      // covers the stripes.
      if (y % 24 < 12 && x % 9 < 5 && x > 200 && x < 900) r = g = b = 30;
      if (x >= bx && x < bx + 320 && y >= by && y < by + 240) {
        // Red and green move along with the window, while blue depends on the screen position, so
        // the content changes as well as moves. Green passes 255 at the window's row 216 and
        // starts again from 0.
        r = uint8_t(200 + (x - bx) % 50), g = uint8_t(40 + (y - by)), b = uint8_t((x ^ y) & 0xff);
      }
      px[0] = b, px[1] = g, px[2] = r, px[3] = 255;
    }
  return p;
}

// Built on the first call and kept for both benchmarks. Each of them calls it while preparing its
// bare input, so the drawing never falls into the measured loop.
const std::vector<std::vector<uint8_t>>& bgra() {
  static const auto v = [] {
    std::vector<std::vector<uint8_t>> out;
    for (int t = 0; t < kPictures; ++t) out.push_back(bgra_picture(t));
    return out;
  }();
  return v;
}

// Hands out the precomputed screen pictures in turn, as a screen backend would.
class PatternCapturer final : public capture::Capturer {
 public:
  capture::GrabOutcome next_frame(uint32_t) override {
    i_ = (i_ + 1) % kPictures;
    return capture::GrabOutcome::NewFrame;
  }
  // Needs a next_frame call first: i_ starts at -1, which is no valid index.
  capture::CapturedFrame frame() override { return {bgra()[size_t(i_)], kW, kH, true}; }
  std::pair<uint32_t, uint32_t> size() override { return {kW, kH}; }
  std::pair<int32_t, int32_t> origin() override { return {0, 0}; }
  capture::CursorState cursor() override { return {}; }
  std::string name() override { return "pattern"; }
  int index() const { return i_; }

 private:
  int i_ = -1;
};

// The send callback holds this object's address, so a Path must stay where it was built; a copy
// would go on counting into the original's bytes.
struct Path {
  std::shared_ptr<base::Clock> clock = base::system_clock();
  uint64_t bytes = 0;
  hostside::EncoderThreadArgs args;
  hostside::PicturePath path;
  Path(bool video) {
    auto flag = [](bool v) { return std::make_shared<std::atomic<bool>>(v); };
    args.session_stop = flag(false);
    // Stands in for the connection: it adds up the message sizes and reports success, so no
    // network cost enters the figures.
    args.send = [this](std::vector<uint8_t> m) {
      bytes += m.size();
      return true;
    };
    args.capture_rect = std::make_shared<hostside::CaptureRect>();
    args.requested_monitor = std::make_shared<std::atomic<uint8_t>>(0);
    args.session_mode = std::make_shared<std::atomic<uint8_t>>(0);
    args.layer_wanted = flag(false);
    args.keyframe_request = flag(false);
    args.video_wanted = flag(video);
    args.watch = std::make_shared<hostside::PictureWatch>(clock->now());
    // Offers the x264 candidate alone, as the bare H.264 encoder does, so the ratio does not
    // compare two different encoders.
    args.open_h264 = [](uint32_t w, uint32_t h, uint32_t fps, uint32_t rate) {
      return h264::H264Encoder::open_from({{}, {h264::x264_candidate()}}, w, h, fps, rate);
    };
    args.log = [](std::string_view) {};
    args.clock = clock;
    path = hostside::PicturePath::create(clock, true);
  }
};

// The fetch time is already contained in ours_cpu and is shown apart, not added to it.
void report(benchmark::State& st, double ours_cpu, double ref_cpu, uint64_t ours_bytes, uint64_t ref_bytes,
            double fetch_cpu) {
  const double n = double(st.iterations());
  st.counters["fetch_cpu_ms_per_picture"] = fetch_cpu / n * 1e3;
  st.counters["cpu_ms_per_picture"] = ours_cpu / n * 1e3;
  st.counters["bare_cpu_ms_per_picture"] = ref_cpu / n * 1e3;
  st.counters["cpu_ratio"] = ref_cpu > 0 ? ours_cpu / ref_cpu : 0;
  // An average of 25,000 bytes per picture is 200,000 bits, which at 30 pictures a second gives 6
  // Mbit/s.
  st.counters["Mbit_per_s"] = double(ours_bytes) * 8 / n * kFps / 1e6;
  st.counters["bare_Mbit_per_s"] = double(ref_bytes) * 8 / n * kFps / 1e6;
}

void BM_PipelineJpeg(benchmark::State& st) {
  Path p(false);
  hostside::PictureEncoder enc(p.args, p.path);
  PatternCapturer cap;
  encoder::JpegEncoder bare;
  bare.quality_full = 68, bare.quality_tiles = 78;
  std::vector<std::vector<uint8_t>> rgb;
  for (const auto& b : bgra()) rgb.push_back(encoder::scale_rgb(b, kW, kH, kW, kH, true));
  double ours = 0, ref = 0, fetch = 0;
  uint64_t ref_bytes = 0;
  for (auto _ : st) {
    cap.next_frame(16);
    // Read after next_frame, so stepping the pattern is not counted.
    double t0 = cpu_seconds();
    hostside::EncoderInput in{hostside::rgb_frame(cap, kW, kH), kW, kH, false, {}};
    fetch += cpu_seconds() - t0;
    enc.encode(std::move(in));
    double t1 = cpu_seconds();
    // The bare side also packs its result into a message, so both byte counts are of encoded
    // messages.
    if (auto ef = bare.encode(rgb[size_t(cap.index())], kW, kH)) ref_bytes += proto::encode(ef->msg).size();
    double t2 = cpu_seconds();
    ours += t1 - t0, ref += t2 - t1;
  }
  report(st, ours, ref, p.bytes, ref_bytes, fetch);
}
// 120 iterations show the 30 pictures four times; at each restart the window jumps back to its
// first place.
BENCHMARK(BM_PipelineJpeg)->Unit(benchmark::kMillisecond)->Iterations(120);

void BM_PipelineH264(benchmark::State& st) {
  Path p(true);
  hostside::PictureEncoder enc(p.args, p.path);
  PatternCapturer cap;
  const uint32_t rate = hostside::encoder_bitrate(kW, kH, 12'000'000);
  auto bare = h264::H264Encoder::open_from({{}, {h264::x264_candidate()}}, kW, kH, 60, rate);
  if (!bare) {
    st.SkipWithError("x264 does not open");
    return;
  }
  std::vector<std::vector<uint8_t>> nv12;
  for (const auto& b : bgra()) {
    std::vector<uint8_t> out;
    h264::rgb_to_nv12(encoder::scale_rgb(b, kW, kH, kW, kH, true), kW, kH, out);
    nv12.push_back(std::move(out));
  }
  double ours = 0, ref = 0, fetch = 0;
  uint64_t ref_bytes = 0;
  for (auto _ : st) {
    cap.next_frame(16);
    double t0 = cpu_seconds();
    // The pixel buffer starts empty for each picture, so providing its memory is part of the fetch
    // time.
    hostside::EncoderInput in{{}, kW, kH, true, {}};
    hostside::nv12_frame(cap, kW, kH, in.pixels);
    fetch += cpu_seconds() - t0;
    enc.encode(std::move(in));
    double t1 = cpu_seconds();
    if (auto pk = bare->encode_nv12(nv12[size_t(cap.index())]))
      for (const auto& k : *pk) ref_bytes += k.data.size();
    double t2 = cpu_seconds();
    ours += t1 - t0, ref += t2 - t1;
  }
  report(st, ours, ref, p.bytes, ref_bytes, fetch);
}
BENCHMARK(BM_PipelineH264)->Unit(benchmark::kMillisecond)->Iterations(120);

}  // namespace
