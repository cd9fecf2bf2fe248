// The meeting microphone chain against the references it is measured by, in the same
// run: the built-in canceller against speexdsp's (frame 480, tail 5760, with its
// residual-echo suppression) and webrtc-audio-processing's; the resampler against
// speexdsp's at quality 5 and 10; and a playout pull with 8 sources. The quality
// figures (ERLE, near-end loss, resampler SNR) are printed first, on fixtures made
// here: espeak-ng speech brought to 48 kHz by sox, seeded noise, a seeded room.
#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "media/audio/echo_canceller.hpp"
#include "media/audio/meet_dsp.hpp"
#include "media/audio/playout.hpp"
#include "media/audio/resampler.hpp"
#include "media/audio/webrtc_apm.hpp"

namespace fs = std::filesystem;
using namespace meetaudio_dsp;

namespace {

using Signal = std::vector<float>;

// espeak-ng speech at 48 kHz mono, or empty when the tools are missing.
Signal speech(const std::string& text, const std::string& voice) {
  // The process id in the name keeps two runs at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("od_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const auto wav = (dir / "s.wav").string(), raw = (dir / "s.raw").string();
  const std::string cmd = "espeak-ng -v " + voice + " -s 150 -w " + wav + " \"" + text + "\" && sox " + wav +
                          " -r 48000 -c 1 -b 16 -e signed-integer -t raw " + raw + " 2>/dev/null";
  Signal out;
  // The two commands are joined by &&, so a failure of either gives a non-zero status and the
  // signal stays empty.
  if (std::system(cmd.c_str()) == 0) {
    if (FILE* f = std::fopen(raw.c_str(), "rb")) {
      int16_t b[4096];
      size_t n;
      while ((n = std::fread(b, 2, 4096, f)) > 0)
        for (size_t i = 0; i < n; ++i) out.push_back(float(b[i]) / 32768.0f);
      std::fclose(f);
    }
  }
  fs::remove_all(dir);
  return out;
}

// Repeats the signal end to end and cuts the last copy at n samples. An empty signal must return
// early, as the loop below would not end with nothing to insert.
Signal repeat_to(Signal s, size_t n) {
  if (s.empty()) return s;
  Signal out;
  while (out.size() < n) out.insert(out.end(), s.begin(), s.end());
  out.resize(n);
  return out;
}

// The fixed seed gives every canceller and every run of the same build the same samples.
Signal noise(size_t n, uint32_t seed, float sd) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, sd);
  Signal s(n);
  for (auto& v : s) v = d(rng);
  return s;
}

// A direct path at 20 ms and seeded, decaying reflections up to 120 ms.
struct RoomTap {
  // In samples at 48 kHz: 960 is 20 ms.
  size_t delay;
  float gain;
};
// One direct path and 60 reflections between 1000 and 5759 samples, all inside the 5760-sample
// tail given to speexdsp. Their level decays with the delay: at 2460 samples the factor is
// exp(-1), about 0.37. No delay is below 960, so the unsigned subtraction cannot wrap.
std::vector<RoomTap> room() {
  std::mt19937 rng(21);
  std::uniform_int_distribution<size_t> at(1000, 5759);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<RoomTap> taps{{960, 0.6f}};
  for (int i = 0; i < 60; ++i) {
    const size_t d = at(rng);
    taps.push_back({d, 0.25f * g(rng) * std::exp(-float(d - 960) / 1500.0f)});
  }
  return taps;
}

// Returns the echo alone, as a sum of delayed and scaled copies of the far end. Clipping changes
// only the copy played into the room; the cancellers still get the unclipped signal as reference,
// so the echo is no longer a linear function of it.
Signal through(const Signal& far, const std::vector<RoomTap>& taps, bool clip) {
  Signal src = far;
  if (clip) {
    float peak = 0;
    for (float v : far) peak = std::max(peak, std::fabs(v));
    for (auto& v : src) v = std::clamp(v, -0.7f * peak, 0.7f * peak);  // a mildly clipping loudspeaker
  }
  Signal out(far.size(), 0.0f);
  // Starting at the tap's delay keeps i - t.delay from wrapping below zero; the samples before it
  // get nothing from this tap.
  for (auto t : taps)
    for (size_t i = t.delay; i < far.size(); ++i) out[i] += t.gain * src[i - t.delay];
  return out;
}

// The three cancellers behind one frame call: mic and reference in, cleaned frame out.
struct Canceller {
  virtual ~Canceller() = default;
  virtual void frame(const float* mic, const float* ref, float* out) = 0;
  // Whole frames by which the output trails the input; run() shifts the output back by this much.
  virtual int lag_frames() const { return 0; }
};

struct Brenvik final : Canceller {
  EchoCanceller c;
  void frame(const float* mic, const float* ref, float* out) override {
    auto r = c.process({mic, kFrame}, {ref, kFrame});
    // Without a result the output frame stays as the caller left it, which is zeros in run().
    if (r) std::copy(r->begin(), r->end(), out);
  }
  int lag_frames() const override { return 1; }
};

// Works on 16-bit samples, so each frame is converted on the way in and back on the way out. The
// preprocessor is tied to the echo state for its residual-echo suppression and is destroyed before
// it.
struct Speex final : Canceller {
  SpeexEchoState* echo = speex_echo_state_init(int(kFrame), 5760);
  SpeexPreprocessState* pre = speex_preprocess_state_init(int(kFrame), 48000);
  Speex() {
    int rate = 48000;
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    // Noise suppression is switched off so that the figures compare echo removal and not
    // denoising.
    int off = 0;
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &off);
  }
  ~Speex() override {
    speex_preprocess_state_destroy(pre);
    speex_echo_state_destroy(echo);
  }
  void frame(const float* mic, const float* ref, float* out) override {
    int16_t m[kFrame], r[kFrame], o[kFrame];
    for (size_t i = 0; i < kFrame; ++i) {
      // Clamped before the cast: a sample of 1.0 scales to 32768, one more than int16_t holds, and
      // becomes 32767.
      m[i] = int16_t(std::clamp(std::lrint(mic[i] * 32768.0f), -32768L, 32767L));
      r[i] = int16_t(std::clamp(std::lrint(ref[i] * 32768.0f), -32768L, 32767L));
    }
    speex_echo_cancellation(echo, m, r, o);
    // Runs in place on the canceller's output, so it has to follow the cancellation of the same
    // frame.
    speex_preprocess_run(pre, o);
    for (size_t i = 0; i < kFrame; ++i) out[i] = float(o[i]) / 32768.0f;
  }
};

struct Webrtc final : Canceller {
  std::unique_ptr<WebrtcProcessor> p = new_processor();
  Webrtc() { p->set_suppression(255); }  // echo cancellation alone
  void frame(const float* mic, const float* ref, float* out) override {
    // The reference goes in ahead of the microphone frame that holds its echo. Capture then cleans
    // its buffer in place, which is why the microphone samples are copied to the output first.
    p->render({ref, kFrame});
    std::copy(mic, mic + kFrame, out);
    p->capture({out, kFrame});
  }
};

// The numbers follow the order of kNames, which labels the results; any number but 0 and 1 gives
// the webrtc one.
std::unique_ptr<Canceller> make(int which) {
  if (which == 0) return std::make_unique<Brenvik>();
  if (which == 1) return std::make_unique<Speex>();
  return std::make_unique<Webrtc>();
}
const char* kNames[] = {"brenvik", "speexdsp", "webrtc"};

// Feeds whole frames only, so samples after the last full frame come out as zeros. The far end
// must be at least as long as the microphone signal.
Signal run(Canceller& c, const Signal& mic, const Signal& far) {
  Signal out(mic.size(), 0.0f);
  for (size_t at = 0; at + kFrame <= mic.size(); at += kFrame) c.frame(&mic[at], &far[at], &out[at]);
  // Line the output up with its input.
  const size_t lag = size_t(c.lag_frames()) * kFrame;
  // With a lag of one frame, output sample 480 belongs to input sample 0, so the first 480 are
  // dropped. The zeros added at the end restore the length, and callers can index input and output
  // alike.
  out.erase(out.begin(), out.begin() + ptrdiff_t(lag));
  out.resize(mic.size(), 0.0f);
  return out;
}

// The sum of squares over one frame, not the mean; a caller that needs the mean divides by kFrame.
double frame_power(const Signal& s, size_t at) {
  double p = 0;
  for (size_t i = at; i < at + kFrame; ++i) p += double(s[i]) * s[i];
  return p;
}

// Echo in the microphone over echo in the output, on far-end frames after the first 5 s.
double erle_db(const Signal& mic, const Signal& out, const Signal& far) {
  double in = 0, left = 0;
  // 240000 samples are 5 s, time for the canceller to adapt before anything is counted.
  for (size_t at = 240000; at + kFrame <= mic.size(); at += kFrame) {
    // Skips frames where the far end pauses: a mean square of 1e-6 is 60 dB below full scale.
    if (frame_power(far, at) / kFrame < 1e-6) continue;
    in += frame_power(mic, at);
    left += frame_power(out, at);
  }
  // An output with a hundredth of the echo's energy gives 20 dB. The floor avoids a division by
  // zero when the output is fully silent.
  return 10 * std::log10(in / std::max(left, 1e-20));
}

// Prints three tables: echo reduction on each fixture, near-end loss in double talk, and resampler
// SNR. Without both speech signals it returns before all of them, the resampler's too.
void quality_figures() {
  const size_t n = 48000 * 30;
  Signal talk = speech("The quick brown fox jumps over the lazy dog. Please send the quarterly figures before "
                       "Friday, and remember the meeting moved to room four. Thank you all for joining today.",
                       "en-us");
  Signal near = speech("Can everybody hear me? I think the second slide has the wrong numbers on it.", "de");
  if (talk.empty() || near.empty()) {
    std::printf("quality figures skipped: espeak-ng or sox missing\n");
    return;
  }
  talk = repeat_to(talk, n);
  struct Fixture {
    const char* name;
    Signal far, echo;
  };
  // Both speech fixtures share this room, so they differ only in the clipping.
  const auto taps = room();
  Signal white = noise(n, 7, 0.1f);
  std::vector<Fixture> fixtures;
  fixtures.push_back({"noise", white, through(white, {{960, 0.5f}}, false)});
  fixtures.push_back({"speech+room", talk, through(talk, taps, false)});
  fixtures.push_back({"speech+room clipped", talk, through(talk, taps, true)});
  std::printf("%-22s %10s %10s %10s   (ERLE dB, far end alone, after 5 s)\n", "fixture", kNames[0], kNames[1],
              kNames[2]);
  for (auto& f : fixtures) {
    std::printf("%-22s", f.name);
    for (int w = 0; w < 3; ++w) {
      // A new canceller for each fixture, so nothing it adapted to on the previous one carries
      // over.
      auto c = make(w);
      std::printf(" %10.1f", erle_db(f.echo, run(*c, f.echo, f.far), f.far));
    }
    std::printf("\n");
  }
  // Double talk: near-end speech in marked stretches over the speech-and-room echo; the
  // near end's share of the output is the output with it less the output without it.
  Signal mic = fixtures[1].echo, nearend(n, 0.0f);
  std::vector<std::pair<size_t, size_t>> stretches;
  // Stretches begin at 8 s and then every 7 s, as long as the whole near-end text still fits
  // before the end.
  for (size_t start = 48000 * 8; start + near.size() < n; start += 48000 * 7) {
    stretches.emplace_back(start, start + near.size());
    for (size_t i = 0; i < near.size(); ++i) nearend[start + i] = 0.5f * near[i];
  }
  for (size_t i = 0; i < n; ++i) mic[i] += nearend[i];
  std::printf("%-22s", "near-end loss dB");
  for (int w = 0; w < 3; ++w) {
    // Two fresh cancellers of the same kind, one for each input, so that the near-end speech is
    // the only difference between the two runs.
    auto a = make(w), b = make(w);
    Signal with = run(*a, mic, talk), without = run(*b, fixtures[1].echo, talk);
    double pin = 0, pout = 0;
    for (auto [s, e] : stretches)
      for (size_t i = s; i < e; ++i) {
        pin += double(nearend[i]) * nearend[i];
        // What the near end added to the output. If half its energy is left, the loss prints as
        // 3.0 dB; 0 dB means its full energy came through.
        const double d = with[i] - without[i];
        pout += d * d;
      }
    std::printf(" %10.1f", 10 * std::log10(pin / std::max(pout, 1e-20)));
  }
  std::printf("\n");

  // Resampler SNR against the best-fitting 48-kHz sine.
  std::printf("resampler SNR dB (worst tone from 100 Hz to 70 %% of the lower Nyquist frequency)\n");
  for (uint32_t rate : {16000u, 44100u, 96000u}) {
    double worst = 1e9;
    // Stays within what both the input rate and 48 kHz can carry: 5600 Hz for 16 kHz input, 16800
    // Hz for 96 kHz.
    const double top = 0.7 * std::min(rate, 48000u) / 2;
    for (double f = 100; f <= top; f += (top - 100) / 12) {
      // The second argument shrinks when the rate goes down: 0.97 for 16 and 44.1 kHz input, 0.485
      // for 96 kHz.
      Resampler r(rate, 0.97 * std::min(48000.0 / rate, 1.0));
      Signal in(rate), out;
      for (size_t i = 0; i < in.size(); ++i) in[i] = float(0.5 * std::sin(2 * std::numbers::pi * f * double(i) / rate));
      r.process(in, out);
      // Drops 200 samples at each end, so that the edges of the tone do not count as error.
      out.erase(out.begin(), out.begin() + 200);
      out.resize(out.size() - 200);
      const double w = 2 * std::numbers::pi * f / 48000;
      // Sums for a least-squares fit of a*sin + b*cos at the known frequency. Fitting both parts
      // absorbs the resampler's delay and gain, so neither counts as noise.
      double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
      for (size_t i = 0; i < out.size(); ++i) {
        const double s = std::sin(w * double(i)), c = std::cos(w * double(i));
        ss += s * s, cc += c * c, sc += s * c, xs += out[i] * s, xc += out[i] * c;
      }
      // Solves the two normal equations by Cramer's rule; det is their determinant.
      const double det = ss * cc - sc * sc, a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
      double sig = 0, err = 0;
      for (size_t i = 0; i < out.size(); ++i) {
        const double fit = a * std::sin(w * double(i)) + b * std::cos(w * double(i));
        sig += fit * fit;
        // Whatever the fitted sine does not explain counts as error, be it noise, distortion or
        // aliasing.
        err += (out[i] - fit) * (out[i] - fit);
      }
      worst = std::min(worst, 10 * std::log10(sig / std::max(err, 1e-30)));
    }
    std::printf("  %6u Hz in: %.1f\n", rate, worst);
  }
  // Gets the figures out before the benchmark library starts to print.
  std::fflush(stdout);
}

// Per 10-ms frame on three kinds of far end: noise with its echo, silence, and a
// decaying tail (where denormal numbers would slow a canceller down).
Signal far_kind(int kind, size_t n) {
  if (kind == 0) return noise(n, 3, 0.1f);
  if (kind == 1) return Signal(n, 0.0f);
  Signal s = noise(n, 4, 0.1f);
  // The factor falls by e every 4800 samples (0.1 s). It drops below the smallest normal float
  // after about 8.7 s and reaches zero near 10.4 s, so a 20 s signal passes through the denormal
  // range.
  for (size_t i = 0; i < n; ++i) s[i] *= std::exp(-float(i) / 4800.0f);
  return s;
}

// CPU time of this thread: the worst frame without the waits a shared machine adds.
double thread_ms() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
}

// The first argument picks the canceller, the second the far end. The microphone hears that far
// end through two fixed paths, at 20 ms and about 42 ms, with no near-end speech.
void BM_Canceller(benchmark::State& state) {
  const int which = int(state.range(0)), kind = int(state.range(1));
  const size_t n = 48000 * 20;
  Signal far = far_kind(kind, n), mic = through(far, {{960, 0.5f}, {2000, 0.2f}}, false);
  auto c = make(which);
  Signal out(kFrame);
  size_t at = 0;
  double worst = 0, tenth = 0;
  uint64_t frames = 0;
  for (auto _ : state) {
    // Starts the 20 s signal again after 2000 frames, while the canceller keeps its state.
    if (at + kFrame > n) at = 0;
    const double t0 = thread_ms();
    c->frame(&mic[at], &far[at], out.data());
    const double dt = thread_ms() - t0;
    // The first second touches every buffer for the first time.
    if (++frames > 100) worst = std::max(worst, dt);
    if (frames % 10 == 0) tenth += dt;  // the built-in canceller decides its delay on these
    benchmark::DoNotOptimize(out.data());
    at += kFrame;
  }
  state.counters["worst_ms"] = worst;
  // The integer division counts the frames that were summed: after 25 frames these are the 10th
  // and the 20th, so 2.
  state.counters["tenth_ms"] = frames >= 10 ? tenth / double(frames / 10) : 0;
  static const char* kinds[] = {"noise", "silence", "decaying"};
  state.SetLabel(std::string(kNames[which]) + ", " + kinds[kind] + ", one 10-ms frame");
}
BENCHMARK(BM_Canceller)->ArgsProduct({{0, 1, 2}, {0, 1, 2}})->MinTime(2.0)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

// One second of 44.1-kHz input per iteration.
void BM_Resampler(benchmark::State& state) {
  Resampler r(44100, 0.97);
  Signal in = noise(441, 5, 0.1f), out;
  out.reserve(1000);
  for (auto _ : state) {
    // 100 blocks of 441 samples make up the second. The resampler keeps its state between blocks,
    // and clearing the output keeps its reserved memory.
    for (int i = 0; i < 100; ++i) {
      out.clear();
      r.process(in, out);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 44100);
}
BENCHMARK(BM_Resampler)->Unit(benchmark::kMicrosecond);

void BM_SpeexResampler(benchmark::State& state) {
  int err = 0;
  SpeexResamplerState* r = speex_resampler_init(1, 44100, 48000, int(state.range(0)), &err);
  Signal in = noise(441, 5, 0.1f), out(1000);
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      // Both counts are set anew for each block because the call overwrites them with the samples
      // it read and wrote.
      spx_uint32_t inl = 441, outl = 1000;
      speex_resampler_process_float(r, 0, in.data(), &inl, out.data(), &outl);
    }
    benchmark::DoNotOptimize(out.data());
  }
  speex_resampler_destroy(r);
  state.SetItemsProcessed(state.iterations() * 44100);
  state.SetLabel("quality " + std::to_string(state.range(0)));
}
BENCHMARK(BM_SpeexResampler)->Arg(5)->Arg(10)->Unit(benchmark::kMicrosecond);

void BM_PlayoutPull8Sources(benchmark::State& state) {
  Playout p;
  std::vector<int16_t> pkt(960), out(480);
  for (size_t i = 0; i < pkt.size(); ++i) pkt[i] = int16_t(3000 * std::sin(0.05 * double(i)));
  for (auto _ : state) {
    // Refilling is kept out of the timing, so only the pull is measured. A source below 2000
    // samples gets another 960, and each therefore has more than the 480 that one pull asks for.
    state.PauseTiming();
    for (uint64_t k = 0; k < 8; ++k)
      if (p.sources[k].samples.size() < 2000) Playout::push(p, k, pkt);
    state.ResumeTiming();
    Playout::pull(p, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel("480 samples");
}
BENCHMARK(BM_PlayoutPull8Sources)->Unit(benchmark::kMicrosecond);

}  // namespace

// A main of its own lets the quality figures come ahead of the timings. Initialize runs first and
// takes the library's flags out of the arguments.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  quality_figures();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
