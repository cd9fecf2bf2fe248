/*
 * Starts the meeting audio engine and chooses how the microphone is captured. start picks the
 * devices, fills the cells and frame queue shared with the caller, and runs the engine on a
 * detached thread that keeps its own references to them. open_microphone tries the system capture
 * bodies for modes 0 and 1 and otherwise opens a plain stream with the callbacks from
 * meet_callbacks. reference_block cuts the played samples into blocks for echo cancelling and
 * bridges times when nothing is played. Shutdown is by flag: the handle sets stop and closes the
 * queue without waiting for the engine.
 */
#include "media/audio/meet_engine.hpp"
#include "media/audio/meet_engine_loop.hpp"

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

// Canceller 1, mode 0 and fallback "apo: x" give "canceller windows-dsp (mode auto, fallback: apo:
// x)".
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

// Frames still queued are handed out even after close. An empty result means a timeout or a
// closed, drained queue; closed() tells them apart.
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

// Blocks until the capture body returns, so the body has to watch the stop flag. A moved-from
// object has neither flag nor thread and does nothing.
SystemCapture::~SystemCapture() {
  if (stop) stop->store(true);
  if (thread.joinable()) thread.join();
}

MeetAudio::~MeetAudio() {
  cells->stop.store(true);
  frames->close();
}

namespace {

// The named device, else the default one.
Result<audiodev::Device> pick(audiodev::Layer& layer, Direction d, const std::optional<std::string>& name,
                              const char* none) {
  // A name that matches no device falls through to the default one; only a failed listing is an
  // error here.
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

}  // namespace

// Returns true with one block in ref, either played samples or zeros, and false while a short
// underrun may still recover; ref is then left untouched.
bool reference_block(ReferenceAlign& a, audio::SampleRing& q, base::Clock::time_point now, std::vector<float>& ref) {
  const size_t len = q.size();
  auto trim = [&] {
    // Keeps just the newest block, discarding older samples so that the reference is close to what
    // is playing now.
    if (q.size() > kBlockSamples) q.drop_front(q.size() - kBlockSamples);
    a.synced = true;
  };
  if (a.zero_mode && len >= kBlockSamples) {
    a.zero_mode = false;
    a.underrun_since.reset();
    // Sound has resumed after a stretch of zeros, so alignment starts afresh without counting as a
    // resync.
    trim();
  } else if (a.synced && len <= 14400) {
    // aligned: take the oldest block
  } else {
    // Reached on the first call or when more than 14400 samples (300 ms at 48 kHz) have piled up;
    // only the latter counts as a resync.
    if (a.synced) ++a.resyncs;
    trim();
  }
  if (q.size() >= kBlockSamples) {
    q.copy_front(kBlockSamples, ref);
    q.drop_front(kBlockSamples);
    a.underrun_since.reset();
    return true;
  }
  if (a.zero_mode) {
    ref.assign(kBlockSamples, 0.0f);
    ++a.zero_blocks;
    return true;
  }
  if (!a.underrun_since) a.underrun_since = now;
  // An underrun first seen at 0 ms still returns false at 110 ms and switches to zeros at 120 ms.
  // From then on each call gets zeros at once, until a whole block has arrived.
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
    // The outer optional is empty until the body reports; the inner one is empty for success and
    // holds the text for an error.
    std::optional<std::optional<std::string>> report;
    bool ended = false;
  };
  // Shared with the thread, because after a timeout the detached body may still report when this
  // function has long returned.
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
    // The lambda holds its own copies of job and body, so it does not depend on env staying alive.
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
    // The report is looked at before ended, so a body that reported success and finished at once
    // still counts as set up.
    if (report) {
      if (!*report) return sc;
      sc.thread.join();  // the thread ends after its error report
      return base::fail(**report);
    }
    if (ended) break;
    if (clock.now() >= deadline) break;
    clock.sleep_for(10ms);
  }
  // A body that ended without a report comes here too. Detaching leaves ~SystemCapture nothing to
  // join, so a body stuck in setup cannot hold up the caller.
  sc.stop->store(true);
  sc.thread.detach();
  return base::fail("setup timed out");
}

Result<Capture> open_microphone(uint8_t r, audiodev::Layer& layer, const audiodev::Device& mic, const std::string& mic_name,
                                const std::string& spk_name, const MicInputs& in, const EngineEnv& env) {
  Capture c;
  c.mode = r;
  c.path = 3;
  // Modes 0 and 1 try path 0, then path 1. If both fail, the code below opens a normal stream with
  // path 3, and fallback keeps both reasons.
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
  // The factor shrinks for devices faster than 48 kHz: 44100 gives 0.97, 96000 gives 0.485. The
  // callback and the returned Capture share this one resampler.
  c.resampler = std::make_shared<meetaudio_dsp::Resampler>(rm, 0.97 * std::min(48000.0 / rm, 1.0));
  audio::MeetMicState ms;
  ms.rate = rm;
  // The detector has its own rate, 48000 by default; left unset, it would misjudge the lateness of
  // callbacks on other devices.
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
  // An unknown mode becomes 2, the same value used when no echo_mode is set.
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
      // start has usually returned by now, so a failed run shows up only in the log and in ended.
      // The capture is released before ended is set, so whoever sees the flag knows that the
      // engine has let go of the microphone.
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
