#include <turbojpeg.h>

#include "bench/codec/bench_util.hpp"
#include "media/codec/encoder.hpp"

namespace {

// The reference: one bare TurboJPEG call on the same pixels, handle and buffer kept.
struct Bare {
  tjhandle h = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long cap = 0;
  ~Bare() {
    tjFree(buf);
    tjDestroy(h);
  }
  unsigned long compress(const uint8_t* px, uint32_t w, uint32_t pitch_px, uint32_t hgt, int q) {
    unsigned long size = cap;
    tjCompress2(h, px, int(w), int(pitch_px * 3), int(hgt), TJPF_RGB, &buf, &size, TJSAMP_420, q, 0);
    cap = std::max(cap, size);
    return size;
  }
};

void BM_JpegFullFrameVsTjCompress2(benchmark::State& st) {
  const uint32_t w = 1920, h = 1080;
  const auto rgb = benchpair::screen(w, h, 3);
  encoder::JpegEncoder enc;
  Bare bare;
  benchpair::Pair p;
  for (auto _ : st)
    p.run([&] { benchmark::DoNotOptimize(enc.encode_full(rgb, w, h)); },
          [&] { benchmark::DoNotOptimize(bare.compress(rgb.data(), w, w, h, enc.quality_full)); });
  p.report(st);
}
BENCHMARK(BM_JpegFullFrameVsTjCompress2)->Unit(benchmark::kMillisecond);

// A typical edit: a few text lines and a caret change; the encoder finds, merges and
// encodes the tiles, the reference compresses the same rectangles straight from the frame.
void BM_JpegTileSetVsTjCompress2(benchmark::State& st) {
  const uint32_t w = 1920, h = 1080;
  const auto a = benchpair::screen(w, h, 3, 1);
  auto b = a;
  auto change = [&](uint32_t x0, uint32_t y0, uint32_t cw, uint32_t ch) {
    for (uint32_t y = y0; y < y0 + ch; ++y)
      for (uint32_t x = x0; x < x0 + cw; ++x) b[(size_t{y} * w + x) * 3 + 1] ^= 0x5a;
  };
  change(100, 200, 600, 20);  // a text line
  change(100, 230, 450, 20);
  change(1300, 700, 300, 150);  // a small window
  change(1800, 50, 2, 16);      // the caret
  encoder::JpegEncoder enc;
  enc.encode(a, w, h);
  auto probe = enc.encode(b, w, h);
  std::vector<proto::Tile> rects = std::get<proto::Tiles>(probe->msg).tiles;
  enc.encode(a, w, h);
  Bare bare;
  benchpair::Pair p;
  bool flip = false;
  for (auto _ : st) {
    const auto& next = flip ? a : b;
    flip = !flip;
    p.run([&] { benchmark::DoNotOptimize(enc.encode(next, w, h)); },
          [&] {
            for (const auto& t : rects)
              benchmark::DoNotOptimize(bare.compress(&next[(size_t{t.y} * w + t.x) * 3], t.w, w, t.h, enc.quality_tiles));
          });
  }
  p.report(st);
  st.counters["tiles"] = double(rects.size());
}
BENCHMARK(BM_JpegTileSetVsTjCompress2)->Unit(benchmark::kMillisecond);

}  // namespace
