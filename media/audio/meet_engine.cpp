#include "media/audio/meet_engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/thread.hpp"
#include "media/audio/drift.hpp"
#include "media/audio/sysaec.hpp"
#include "media/audio/threadprio.hpp"

namespace meetaudio_webrtc {

using namespace std::chrono_literals;
using audiodev::Direction;

std::string_view mode_name(uint8_t m) {
  static constexpr std::string_view n[] = {"auto", "windows", "webrtc", "brenvik"};
  return m < 4 ? n[m] : "webrtc";
}

std::string_view path_name(uint8_t p) {
  static constexpr std::string_view n[] = {"windows-apo", "windows-dsp", "webrtc", "brenvik"};
  return p < 4 ? n[p] : "brenvik";
}

std::string describe_status(const CaptureStatus& s) {
  std::string t = "canceller " + std::string(path_name(s.canceller)) + " (mode " + std::string(mode_name(s.mode));
  if (!s.fallback.empty()) t += ", fallback: " + s.fallback;
  return t + ")";
}

void FrameQueue::push(Frame f) {
  {
    std::lock_guard l(m_);
    q_.push_back(std::move(f));
    while (q_.size() > kMaxQueuedFrames) q_.pop_front();
  }
  cv_.notify_one();
}

std::optional<Frame> FrameQueue::pop_for(std::chrono::milliseconds wait) {
  std::unique_lock l(m_);
  cv_.wait_for(l, wait, [&] { return !q_.empty() || closed_; });
  if (q_.empty()) return std::nullopt;
  Frame f = std::move(q_.front());
  q_.pop_front();
  return f;
}

size_t FrameQueue::size() {
  std::lock_guard l(m_);
  return q_.size();
}

void FrameQueue::close() {
  {
    std::lock_guard l(m_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool FrameQueue::closed() {
  std::lock_guard l(m_);
  return closed_;
}

EngineEnv& default_env() {
  static EngineEnv env = [] {
    EngineEnv e;
    e.echo_mode = [] { return uint8_t(2); };
    e.describe = &describe_status;
    e.log = [](const std::string& line) { std::fputs(line.c_str(), stderr); };
    e.apo_body = &sysaec::run_apo_capture;
    e.dsp_body = &sysaec::run_dsp_capture;
    return e;
  }();
  return env;
}

SystemCapture::~SystemCapture() {
  if (stop) stop->store(true);
  if (thread.joinable()) thread.join();
}

MeetAudio::~MeetAudio() {
  cells->stop.store(true);
  frames->close();
}

namespace {

void log_line(const EngineEnv& env, const std::string& line) {
  if (env.log)
    env.log(line);
  else
    std::fputs(line.c_str(), stderr);
}

std::string describe(const EngineEnv& env, const CaptureStatus& s) {
  return env.describe ? env.describe(s) : describe_status(s);
}

// The named device, else the default one.
Result<audiodev::Device> pick(audiodev::Layer& layer, Direction d, const std::optional<std::string>& name,
                              const char* none) {
  if (name && !name->empty()) {
    auto devs = layer.devices(d);
    if (!devs) return std::unexpected(devs.error());
    for (auto& dev : *devs)
      if (dev.name && *dev.name == *name) return dev;
  }
  auto def = layer.default_device(d);
  if (!def || !*def) return base::fail(none);
  return **def;
}

struct Engine {
  audiodev::Device mic_dev, spk_dev;
  std::shared_ptr<FrameQueue> frames;
  std::shared_ptr<MeetCells> cells;
  EngineEnv env;
  std::shared_ptr<audiodev::Layer> layer;

  std::shared_ptr<audio::CaptureSink> sink = std::make_shared<audio::CaptureSink>();
  std::shared_ptr<audio::ReferenceQueue> reference = std::make_shared<audio::ReferenceQueue>();
  std::shared_ptr<std::atomic<uint32_t>> mic_gaps = std::make_shared<std::atomic<uint32_t>>(0);
  std::shared_ptr<std::atomic<uint32_t>> spk_gaps = std::make_shared<std::atomic<uint32_t>>(0);
  std::shared_ptr<audio::ClockLog> spk_log, mic_log;
  std::deque<float> mic_buffer;
  std::optional<Capture> capture;
  uint8_t requested = 3;
  uint8_t in_use = 3;
  std::unique_ptr<meetaudio_dsp::MicChain> chain = std::make_unique<meetaudio_dsp::MicChain>();
  meetaudio_dsp::DriftState drift;
  std::unique_ptr<meetaudio_dsp::WebrtcProcessor> apm;
  std::vector<float> render_buffer;
  ReferenceAlign align;
  uint64_t frames_render = 0, frames_capture = 0;
  std::vector<float> out;
  base::Clock::time_point last_report;

  std::optional<uint32_t> speaker_handle;
  MicInputs mic_inputs() const { return MicInputs{sink, mic_gaps, mic_log, speaker_handle}; }

  void set_status(const CaptureStatus& s) { *cells->status.lock_anyway() = s; }
  CaptureStatus status() { return *cells->status.lock_anyway(); }

  Status run() {
    auto& clock = *env.clock;
    auto cfg = layer->default_config(spk_dev);
    if (!cfg) return std::unexpected(cfg.error());
    spk_log = std::make_shared<audio::ClockLog>(clock.now());
    mic_log = std::make_shared<audio::ClockLog>(spk_log->start);
    audio::MeetSpeakerState ss;
    ss.rate = std::max<uint32_t>(cfg->rate, 1);
    ss.gaps.rate = ss.rate;
    ss.channels = cfg->channels;
    ss.playout = cells->playout;
    ss.reference = reference;
    ss.gap_counter = spk_gaps;
    ss.log = spk_log;
    ss.clock = env.clock;
    auto speaker = audio::build_meet_output(*layer, spk_dev, *cfg, std::move(ss));
    if (!speaker) return std::unexpected(speaker.error());
    speaker_handle = (*speaker)->handle();
    requested = requested_path(cells->canceller_request.load());
    auto cap = open_microphone(requested, *layer, mic_dev, cells->mic_name, cells->speaker_name, mic_inputs(), env);
    if (!cap) return std::unexpected(cap.error());
    capture = std::move(*cap);
    in_use = capture->path;
    set_status(CaptureStatus{capture->fallback, capture->mode, capture->path});
    log_line(env, "meetaudio: microphone " + describe(env, status()) + "\n");
    if (auto ok = (*speaker)->play(); !ok) return std::unexpected(ok.error());
    chain = std::make_unique<meetaudio_dsp::MicChain>();
    if (in_use == 2) apm = meetaudio_dsp::new_processor();
    last_report = clock.now();
    while (!cells->stop.load()) {
      if (!turn()) break;
    }
    out.clear();
    apm.reset();
    capture.reset();
    return base::ok();
  }

  void reopen_if_needed() {
    uint8_t r = requested_path(cells->canceller_request.load());
    std::optional<std::string> sys_error;
    if (capture && capture->system) sys_error = *capture->system->error->lock_anyway();
    if (r == requested && !sys_error) return;
    const uint8_t was = in_use;
    capture.reset();
    sink->lock_anyway()->clear();
    chain = std::make_unique<meetaudio_dsp::MicChain>();
    align.synced = align.zero_mode = false;
    align.underrun_since.reset();
    out.clear();
    mic_log->pairs.lock_anyway()->clear();
    CaptureStatus st;
    st.mode = r;
    auto cap = open_microphone(sys_error ? 3 : r, *layer, mic_dev, cells->mic_name, cells->speaker_name, mic_inputs(), env);
    if (!cap) {
      st.fallback = "microphone could not be opened: " + cap.error().text();
      st.canceller = 3;
    } else {
      capture = std::move(*cap);
      st.fallback = capture->fallback;
      st.canceller = capture->path;
      if (sys_error) {
        st.fallback = std::string(path_name(was)) + " stopped: " + *sys_error;
        st.canceller = 3;
      }
      capture->mode = r;
    }
    in_use = st.canceller;
    set_status(st);
    if (in_use == 2)
      apm = meetaudio_dsp::new_processor();
    else
      apm.reset();
    reference->lock_anyway()->clear();
    log_line(env, "meetaudio: microphone reopened, " + describe(env, st) + "\n");
    requested = r;
  }

  // False when the engine must end.
  bool turn() {
    auto& clock = *env.clock;
    reopen_if_needed();
    {
      std::vector<float> taken;
      taken.swap(*sink->lock_anyway());
      if (chain->drift != 0) {
        chain->drift_out.clear();
        chain->drift_resampler.process(taken, chain->drift_out);
        chain->drift_count += chain->drift_out.size();
        taken.swap(chain->drift_out);
      }
      mic_buffer.insert(mic_buffer.end(), taken.begin(), taken.end());
    }
    if (in_use == 2 && apm) {
      std::vector<float> ref;
      {
        auto q = reference->lock_anyway();
        ref.assign(q->begin(), q->end());
        q->clear();
      }
      apm->resampled.clear();
      apm->render_drift.process(ref, apm->resampled);
      render_buffer.insert(render_buffer.end(), apm->resampled.begin(), apm->resampled.end());
      size_t at = 0;
      for (; render_buffer.size() - at >= kBlockSamples; at += kBlockSamples) {
        apm->render(std::span<const float>(render_buffer).subspan(at, kBlockSamples));
        ++frames_render;
      }
      render_buffer.erase(render_buffer.begin(), render_buffer.begin() + ptrdiff_t(at));
      update_drift();
    }
    const size_t n = mic_buffer.size();
    if (n >= 9601) {
      mic_buffer.clear();
      align.synced = align.zero_mode = false;
      align.underrun_since.reset();
      out.clear();
      return true;
    }
    if (n < kBlockSamples) {
      clock.sleep_for(3ms);
      return true;
    }
    std::vector<float> block;
    if (in_use == 0 || in_use == 1) {
      reference->lock_anyway()->clear();
      take_block(block);
      system_block(block);
    } else if (in_use == 3) {
      std::vector<float> ref;
      bool have;
      {
        auto q = reference->lock_anyway();
        have = reference_block(align, *q, clock.now(), ref);
      }
      if (!have) {
        clock.sleep_for(2ms);
        return true;
      }
      take_block(block);
      chain->highpass.process(block);
      meetaudio_dsp::correct_builtin_drift(*chain);
      ++chain->frames;
      if (auto cleaned = chain->canceller.process(block, ref)) block = std::move(*cleaned);
      if (cells->voice_processing.load()) {
        float p = chain->denoiser.process(block);
        chain->gate.apply(block, p, std::min<uint32_t>(cells->strength.load(), 100),
                         chain->canceller.far_end_active && !chain->canceller.near_end);
        meetaudio_dsp::automatic_gain(*chain, block, p);
      }
      meetaudio_dsp::soft_clip(block);
    } else {
      take_block(block);
      if (apm) {
        uint8_t want = cells->voice_processing.load() ? meetaudio_dsp::suppression_level(cells->strength.load()) : 255;
        if (want != apm->level) apm->set_suppression(want);
        apm->capture(block);
      }
      ++frames_capture;
      meetaudio_dsp::soft_clip(block);
    }
    if (in_use == 2) {
      cells->voice_active.store(true);
      cells->noise_floor.store(0);
    } else if (cells->voice_processing.load()) {
      cells->voice_active.store(chain->gate.voice);
      double t = double(chain->gate.tracker) * 10000.0;
      cells->noise_floor.store(t <= 0 ? 0 : t >= 4294967295.0 ? 4294967295u : uint32_t(t));
    } else {
      cells->voice_active.store(true);
    }
    out.insert(out.end(), block.begin(), block.end());
    if (out.size() >= kFrameSamples) return hand_out();
    return true;
  }

  // Both streams' clock pairs, the speaker's first; the reference follows the microphone's clock.
  void update_drift() {
    std::vector<std::pair<double, uint64_t>> pairs;
    pairs.swap(*spk_log->pairs.lock_anyway());
    for (auto& [t, n] : pairs) meetaudio_dsp::feed_speaker(drift, t, n);
    pairs.clear();
    pairs.swap(*mic_log->pairs.lock_anyway());
    for (auto& [t, n] : pairs) meetaudio_dsp::feed_microphone(drift, t, n);
    apm->render_drift.step = drift.q;
  }

  void take_block(std::vector<float>& block) {
    block.assign(mic_buffer.begin(), mic_buffer.begin() + kBlockSamples);
    mic_buffer.erase(mic_buffer.begin(), mic_buffer.begin() + kBlockSamples);
  }

  void system_block(std::vector<float>& block) {
    chain->highpass.process(block);
    if (cells->voice_processing.load()) {
      float p = chain->denoiser.process(block);
      chain->gate.apply(block, p, std::min<uint32_t>(cells->strength.load(), 100), false);
      meetaudio_dsp::automatic_gain(*chain, block, p);
    }
    meetaudio_dsp::soft_clip(block);
  }

  bool hand_out() {
    Frame f(kFrameSamples);
    for (size_t i = 0; i < kFrameSamples; ++i) f[i] = int16_t(std::clamp(out[i], -1.0f, 1.0f) * 32767.0f);
    out.erase(out.begin(), out.begin() + kFrameSamples);
    if (cells->mute.load()) std::fill(f.begin(), f.end(), int16_t(0));
    int peak = 0;
    for (auto s : f) peak = std::max(peak, std::abs(int(s)));
    cells->mic_level.store(uint32_t(peak * 10000 / 32768));
    bool done = false;
    {
      auto s = cells->frame_sink.lock_anyway();
      if (*s) {
        if ((*s)(f))
          done = true;
        else
          *s = nullptr;
      }
    }
    if (!done) {
      if (frames->closed()) return false;
      frames->push(std::move(f));
    }
    auto now = env.clock->now();
    if (now - last_report > 30s) {
      report();
      last_report = now;
    }
    return true;
  }

  void report() {
    auto st = status();
    if (in_use == 2) {
      char w[256];
      std::string erle = "-", delay = "-";
      if (apm) {
        if (auto e = apm->erle_db()) {
          char b[32];
          std::snprintf(b, sizeof b, "%.1f", *e);
          erle = b;
        }
        if (auto d = apm->delay_ms()) delay = std::to_string(*d);
      }
      std::string restarts = drift.restarts ? ", " + std::to_string(drift.restarts) + " restarts" : "";
      std::snprintf(w, sizeof w, "webrtc erle %s dB, delay %s ms, drift %s ppm (%s%s), frames render %llu / capture %llu",
                    erle.c_str(), delay.c_str(), meetaudio_dsp::drift_text(drift).c_str(),
                    meetaudio_dsp::correction_text(drift).c_str(), restarts.c_str(), (unsigned long long)frames_render,
                    (unsigned long long)frames_capture);
      log_line(env, "meetaudio: " + describe(env, st) + ", " + w + ", holes mic " + std::to_string(mic_gaps->load()) +
                        " / speaker " + std::to_string(spk_gaps->load()) + "\n");
    } else {
      std::string delay = "None";
      if (auto d = chain->canceller.delay_ms) {
        char b[40];
        std::snprintf(b, sizeof b, "%.1f", *d);
        delay = std::string("Some(") + b + ")";
      }
      char b[64];
      std::snprintf(b, sizeof b, "%.0f", chain->drift * 1e6);
      log_line(env, "meetaudio: " + describe(env, st) + ", echo delay " + delay + " ms, drift " + b + " ppm, re-sync " +
                        std::to_string(align.resyncs) + ", zero blocks " + std::to_string(align.zero_blocks) + ", holes mic " +
                        std::to_string(mic_gaps->load()) + " / speaker " + std::to_string(spk_gaps->load()) + "\n");
    }
  }
};

}  // namespace

bool reference_block(ReferenceAlign& a, std::deque<float>& q, base::Clock::time_point now, std::vector<float>& ref) {
  const size_t len = q.size();
  auto trim = [&] {
    if (q.size() > kBlockSamples) q.erase(q.begin(), q.end() - ptrdiff_t(kBlockSamples));
    a.synced = true;
  };
  if (a.zero_mode && len >= kBlockSamples) {
    a.zero_mode = false;
    a.underrun_since.reset();
    trim();
  } else if (a.synced && len <= 14400) {
    // aligned: take the oldest block
  } else {
    if (a.synced) ++a.resyncs;
    trim();
  }
  if (q.size() >= kBlockSamples) {
    ref.assign(q.begin(), q.begin() + kBlockSamples);
    q.erase(q.begin(), q.begin() + kBlockSamples);
    a.underrun_since.reset();
    return true;
  }
  if (a.zero_mode) {
    ref.assign(kBlockSamples, 0.0f);
    ++a.zero_blocks;
    return true;
  }
  if (!a.underrun_since) a.underrun_since = now;
  if (now - *a.underrun_since >= std::chrono::milliseconds(120)) {
    a.zero_mode = true;
    ref.assign(kBlockSamples, 0.0f);
    ++a.zero_blocks;
    return true;
  }
  return false;
}

Result<SystemCapture> spawn_system_capture(uint8_t path, const std::string& mic, const std::string& spk,
                                           std::shared_ptr<audio::CaptureSink> sink, const EngineEnv& env,
                                           std::optional<uint32_t> speaker_stream) {
  const SysCaptureBody& body = path == 0 ? env.apo_body : env.dsp_body;
  if (!body) return base::fail(std::string(path_name(path)) + " not available");
  struct Setup {
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::optional<std::string>> report;
    bool ended = false;
  };
  auto setup = std::make_shared<Setup>();
  SystemCapture sc;
  sc.stop = std::make_shared<std::atomic<bool>>(false);
  sc.error = std::make_shared<audio::Guarded<std::optional<std::string>>>();
  SysCaptureJob job{[setup](std::optional<std::string> r) {
                      {
                        std::lock_guard l(setup->m);
                        if (!setup->report) setup->report = std::move(r);
                      }
                      setup->cv.notify_all();
                    },
                    mic, spk, std::move(sink), 48000, sc.stop, sc.error, speaker_stream};
  try {
    sc.thread = std::thread([job = std::move(job), body, setup, name = "meetaudio-" + std::string(path_name(path))] {
      base::set_current_thread_name(name);
      body(job);
      {
        std::lock_guard l(setup->m);
        setup->ended = true;
      }
      setup->cv.notify_all();
    });
  } catch (const std::exception& e) {
    return base::fail(std::string("thread: ") + e.what());
  }
  auto& clock = *env.clock;
  const auto deadline = clock.now() + env.setup_timeout;
  for (;;) {
    std::optional<std::optional<std::string>> report;
    bool ended = false;
    {
      std::unique_lock l(setup->m);
      // Real time passes too, so a manual clock cannot outrun the thread.
      setup->cv.wait_for(l, 1ms, [&] { return setup->report.has_value() || setup->ended; });
      report = setup->report;
      ended = setup->ended;
    }
    if (report) {
      if (!*report) return sc;
      sc.thread.join();  // the thread ends after its error report
      return base::fail(**report);
    }
    if (ended) break;
    if (clock.now() >= deadline) break;
    clock.sleep_for(10ms);
  }
  sc.stop->store(true);
  sc.thread.detach();
  return base::fail("setup timed out");
}

Result<Capture> open_microphone(uint8_t r, audiodev::Layer& layer, const audiodev::Device& mic, const std::string& mic_name,
                                const std::string& spk_name, const MicInputs& in, const EngineEnv& env) {
  Capture c;
  c.mode = r;
  c.path = 3;
  if (r == 0 || r == 1) {
    auto apo = spawn_system_capture(0, mic_name, spk_name, in.sink, env, in.speaker_stream);
    if (apo) {
      c.path = 0;
      c.system = std::make_unique<SystemCapture>(std::move(*apo));
      return c;
    }
    auto dsp = spawn_system_capture(1, mic_name, spk_name, in.sink, env, in.speaker_stream);
    if (dsp) {
      c.path = 1;
      c.system = std::make_unique<SystemCapture>(std::move(*dsp));
      c.fallback = "apo: " + apo.error().text();
      return c;
    }
    c.fallback = "apo: " + apo.error().text() + "; dsp: " + dsp.error().text();
  } else if (r == 2) {
    c.path = 2;
  }
  auto cfg = layer.default_config(mic);
  if (!cfg) return std::unexpected(cfg.error());
  const uint32_t rm = std::max<uint32_t>(cfg->rate, 1);
  c.resampler = std::make_shared<meetaudio_dsp::Resampler>(rm, 0.97 * std::min(48000.0 / rm, 1.0));
  audio::MeetMicState ms;
  ms.rate = rm;
  ms.gaps.rate = rm;
  ms.channels = cfg->channels;
  ms.resampler = c.resampler;
  ms.sink = in.sink;
  ms.gap_counter = in.gap_counter;
  ms.log = in.log;
  ms.clock = env.clock;
  auto stream = audio::build_meet_input(layer, mic, *cfg, std::move(ms));
  if (!stream) return std::unexpected(stream.error());
  if (auto ok = (*stream)->play(); !ok) return std::unexpected(ok.error());
  c.stream = std::move(*stream);
  return c;
}

Result<std::unique_ptr<MeetAudio>> start(std::optional<std::string> mic, std::optional<std::string> speaker,
                                         const EngineEnv& env) {
  auto layer = audiodev::current();
  auto m = pick(*layer, Direction::Input, mic, "kein Mikrofon gefunden");
  if (!m) return std::unexpected(m.error());
  auto s = pick(*layer, Direction::Output, speaker, "kein Lautsprecher gefunden");
  if (!s) return std::unexpected(s.error());
  auto handle = std::make_unique<MeetAudio>();
  handle->frames = std::make_shared<FrameQueue>();
  handle->cells = std::make_shared<MeetCells>();
  handle->cells->mic_name = m->name.value_or("");
  handle->cells->speaker_name = s->name.value_or("");
  uint8_t mode = env.echo_mode ? env.echo_mode() : 2;
  if (mode > 3) mode = 2;
  handle->cells->canceller_request.store(swap_code(mode));
  *handle->cells->status.lock_anyway() = CaptureStatus{"", mode, 3};
  auto engine = std::make_shared<Engine>();
  engine->mic_dev = *m;
  engine->spk_dev = *s;
  engine->frames = handle->frames;
  engine->cells = handle->cells;
  engine->env = env;
  engine->layer = layer;
  try {
    std::thread([engine] {
      base::set_current_thread_name("meetaudio");
      threadprio::raise_current_thread(threadprio::ThreadClass::Audio);
      if (auto r = engine->run(); !r) log_line(engine->env, "Ton-Geraete: " + r.error().text() + "\n");
      engine->capture.reset();
      engine->cells->ended.store(true);
    }).detach();
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
  return handle;
}

}  // namespace meetaudio_webrtc
