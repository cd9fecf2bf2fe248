// The speaker callback per 10-ms buffer at 44.1 kHz stereo with 8 playout sources (and
// its allocations, none), and the microphone callback per 10-ms buffer (allocations too),
// as a share of real time; the "webrtc" and "brenvik" paths' blocks against the bare calls they wrap;
// and the engine's own loop turn against the "brenvik" chain it runs (paired: ratio and verdict).
#include <benchmark/benchmark.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "bench/codec/bench_util.hpp"
#include "media/audio/drift.hpp"
#include "media/audio/meet_callbacks.hpp"
#include "media/audio/meet_dsp.hpp"
#include "media/audio/meet_engine_loop.hpp"
#include "media/audio/webrtc_apm.hpp"

// Allocations while `g_counting` is set, to show that the speaker callback makes none.
static std::atomic<bool> g_counting{false};
static std::atomic<uint64_t> g_allocations{0};
void* operator new(size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

// Each iteration is one callback covering 10 ms of sound: CPU time / 10 ms is the real-time share.
void share_of_real_time(benchmark::State& state) { state.SetLabel("one callback = 10 ms of sound"); }

// The speaker at 44.1 kHz stereo (rate conversion on) mixing 8 sources, with the media
// thread's pushes between the callbacks; "allocs/callback" counts the callback's own.
void BM_SpeakerCallback8Sources(benchmark::State& state) {
  audio::MeetSpeakerState s;
  s.rate = 44100;
  s.gaps.rate = 44100;
  s.channels = 2;
  s.mixed.reserve(4800);
  s.vals.reserve(4800);
  s.res.reserve(4800);
  s.playout = meetaudio_dsp::make_playout();
  s.reference = std::make_shared<audio::ReferenceQueue>();
  s.gap_counter = std::make_shared<std::atomic<uint32_t>>(0);
  s.log = std::make_shared<audio::ClockLog>(s.clock->now());
  std::vector<int16_t> pkt(960);
  for (size_t i = 0; i < pkt.size(); ++i) pkt[i] = int16_t(3000 * std::sin(0.05 * double(i)));
  std::vector<float> buf(441 * 2);
  double t = 0;
  uint64_t calls = 0, allocations = 0;
  for (auto _ : state) {
    {
      auto p = s.playout->lock();
      for (uint64_t k = 0; k < 8; ++k)
        if ((*p)->sources[k].samples.size() < 2000) meetaudio_dsp::Playout::push(**p, k, pkt);
    }
    const uint64_t before = g_allocations.load();
    g_counting = true;
    meet_out_f32(s, buf, t += 0.01);
    g_counting = false;
    allocations += g_allocations.load() - before;
    ++calls;
    benchmark::DoNotOptimize(buf.data());
  }
  share_of_real_time(state);
  state.counters["allocs/callback"] = calls ? double(allocations) / double(calls) : 0.0;
}
BENCHMARK(BM_SpeakerCallback8Sources)->MeasureProcessCPUTime();

void BM_MicrophoneCallback(benchmark::State& state) {
  audio::MeetMicState m;
  m.rate = 44100;
  m.gaps.rate = 44100;
  m.channels = 2;
  m.resampler = std::make_shared<meetaudio_dsp::Resampler>(44100, 0.97);
  m.sink = std::make_shared<audio::CaptureSink>();
  m.gap_counter = std::make_shared<std::atomic<uint32_t>>(0);
  m.log = std::make_shared<audio::ClockLog>(m.clock->now());
  m.mono.reserve(4800);
  m.out.reserve(4800);
  if (auto k = m.sink->lock()) (*k)->reserve(4800);
  std::vector<float> in(441 * 2, 0.1f);
  double t = 0;
  uint64_t calls = 0, allocations = 0;
  for (auto _ : state) {
    const uint64_t before = g_allocations.load();
    g_counting = true;
    meet_in_f32(m, in, t += 0.01);
    g_counting = false;
    allocations += g_allocations.load() - before;
    ++calls;
    if (auto k = m.sink->lock()) (*k)->clear();
  }
  share_of_real_time(state);
  state.counters["allocs/callback"] = calls ? double(allocations) / double(calls) : 0.0;
}
BENCHMARK(BM_MicrophoneCallback)->MeasureProcessCPUTime();

std::vector<float> block_of(double f) {
  std::vector<float> b(480);
  for (size_t i = 0; i < b.size(); ++i) b[i] = float(0.2 * std::sin(f * double(i)));
  return b;
}

void BM_WebrtcBlockEngine(benchmark::State& state) {
  auto p = meetaudio_dsp::new_processor();
  auto ref = block_of(0.05), mic = block_of(0.05);
  for (auto _ : state) {
    p->render(ref);
    auto b = mic;
    p->capture(b);
    meetaudio_dsp::soft_clip(b);
    benchmark::DoNotOptimize(b.data());
  }
}
BENCHMARK(BM_WebrtcBlockEngine)->MeasureProcessCPUTime();

void BM_WebrtcBlockBare(benchmark::State& state) {
  webrtc::Config config;
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
  apm->echo_cancellation()->Enable(true);
  apm->echo_cancellation()->enable_metrics(true);
  apm->echo_cancellation()->enable_delay_logging(true);
  apm->high_pass_filter()->Enable(true);
  apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
  apm->noise_suppression()->Enable(true);
  auto ref = block_of(0.05), mic = block_of(0.05);
  webrtc::StreamConfig cfg(48000, 1);
  for (auto _ : state) {
    auto r = ref;
    const float* rs[1] = {r.data()};
    float* rd[1] = {r.data()};
    apm->ProcessReverseStream(rs, cfg, cfg, rd);
    auto b = mic;
    const float* cs[1] = {b.data()};
    float* cd[1] = {b.data()};
    apm->set_stream_delay_ms(30);
    apm->ProcessStream(cs, cfg, cfg, cd);
    benchmark::DoNotOptimize(b.data());
  }
}
BENCHMARK(BM_WebrtcBlockBare)->MeasureProcessCPUTime();

// The "brenvik" block as the engine runs it (high-pass, drift step, canceller, denoiser,
// gate, gain, soft clip) against the bare chain calls it wraps.
struct NoiseEcho {
  std::vector<float> far, mic;
  size_t at = 0;
  NoiseEcho() : far(48000 * 10), mic(48000 * 10, 0.0f) {
    uint32_t x = 1;
    for (auto& v : far) v = float(int32_t(x = x * 1664525u + 1013904223u)) * 2.3e-11f;
    for (size_t i = 1000; i < far.size(); ++i) mic[i] = 0.5f * far[i - 1000];
  }
  std::pair<std::span<const float>, std::span<const float>> next() {
    if (at + 480 > far.size()) at = 0;
    at += 480;
    return {std::span<const float>(mic).subspan(at - 480, 480), std::span<const float>(far).subspan(at - 480, 480)};
  }
};

void engine_block(meetaudio_dsp::MicChain& chain, std::vector<float>& b, std::span<const float> mic,
                  std::span<const float> ref) {
  b.assign(mic.begin(), mic.end());
  chain.highpass.process(b);
  meetaudio_dsp::correct_builtin_drift(chain);
  ++chain.frames;
  if (auto out = chain.canceller.process(b, ref)) b = std::move(*out);
  const float p = chain.denoiser.process(b);
  chain.gate.apply(b, p, 50, chain.canceller.far_end_active && !chain.canceller.near_end);
  meetaudio_dsp::automatic_gain(chain, b, p);
  meetaudio_dsp::soft_clip(b);
  benchmark::DoNotOptimize(b.data());
}

void BM_BrenvikBlockEngine(benchmark::State& state) {
  auto chain = std::make_unique<meetaudio_dsp::MicChain>();
  NoiseEcho n;
  std::vector<float> b(480);
  for (auto _ : state) {
    auto [mic, ref] = n.next();
    engine_block(*chain, b, mic, ref);
  }
}
BENCHMARK(BM_BrenvikBlockEngine)->MeasureProcessCPUTime()->MinTime(2.0);

// The engine's own loop turn on the "brenvik" path: the microphone and speaker samples of
// one block arrive through the sink and the reference queue as the stream callbacks leave
// them, the turn cleans the block and hands out a frame every second turn. Against
// BM_BrenvikBlockEngine (the same chain called bare) it shows what the loop adds.
void brenvik_engine(meetaudio_webrtc::Engine& e) {
  e.frames = std::make_shared<meetaudio_webrtc::FrameQueue>();
  e.cells = std::make_shared<meetaudio_webrtc::MeetCells>();
  e.cells->canceller_request.store(meetaudio_webrtc::swap_code(3));
  e.cells->strength.store(50);
  e.env.log = [](const std::string&) {};
  e.requested = e.in_use = 3;
}

bool engine_turn(meetaudio_webrtc::Engine& e, std::span<const float> mic, std::span<const float> ref) {
  {
    auto k = e.sink->lock_anyway();
    k->insert(k->end(), mic.begin(), mic.end());
  }
  e.reference->lock_anyway()->append(ref.data(), ref.size());
  const bool on = e.turn();
  while (e.frames->pop_for(std::chrono::milliseconds(0))) {
  }
  return on;
}

void BM_BrenvikTurnEngine(benchmark::State& state) {
  meetaudio_webrtc::Engine e;
  brenvik_engine(e);
  NoiseEcho n;
  for (auto _ : state) {
    auto [mic, ref] = n.next();
    if (!engine_turn(e, mic, ref)) state.SkipWithError("the turn ended the engine");
  }
}
BENCHMARK(BM_BrenvikTurnEngine)->MeasureProcessCPUTime()->MinTime(2.0);

// The two above paired on the same blocks, one after the other in each iteration, so a
// busy machine slows both alike: the ratio turn / chain and its verdict. The loop's own
// work (queues, frame handout) should stay well below the chain's: at most a quarter more.
// Measured in the thread's processor time: the turn sleeps 2-3 ms when it holds less than
// a block (in a call it waits for the microphone there), and on the wall clock those
// sleeps and a loaded machine's waits read as the loop's cost.
void BM_BrenvikTurnAgainstChain(benchmark::State& state) {
  meetaudio_webrtc::Engine e;
  brenvik_engine(e);
  auto chain = std::make_unique<meetaudio_dsp::MicChain>();
  std::vector<float> b(480);
  NoiseEcho n;
  benchpair::Pair pair;
  pair.thread_cpu = true;
  for (auto _ : state) {
    auto [mic, ref] = n.next();
    bool on = true;
    pair.run([&] { on = engine_turn(e, mic, ref); }, [&] { engine_block(*chain, b, mic, ref); });
    if (!on) state.SkipWithError("the turn ended the engine");
  }
  pair.report(state, 1.25);
}
BENCHMARK(BM_BrenvikTurnAgainstChain)->MinTime(2.0);

void BM_BrenvikBlockBare(benchmark::State& state) {
  auto chain = std::make_unique<meetaudio_dsp::MicChain>();
  NoiseEcho n;
  std::vector<float> b(480);
  for (auto _ : state) {
    auto [mic, ref] = n.next();
    auto out = chain->canceller.process(mic, ref);
    const float p = chain->denoiser.process(*out);
    chain->gate.apply(*out, p, 50, false);
    benchmark::DoNotOptimize(out->data());
  }
}
BENCHMARK(BM_BrenvikBlockBare)->MeasureProcessCPUTime()->MinTime(2.0);

}  // namespace
