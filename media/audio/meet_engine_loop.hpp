// The meeting audio engine's loop on its thread: what it owns and one turn of it
// (collect the microphone, clean one 10-ms block, hand out 20-ms frames). Only the
// engine and the benchmark that measures its turn include this.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "media/audio/drift.hpp"
#include "media/audio/meet_engine.hpp"
#include "media/audio/webrtc_apm.hpp"

namespace meetaudio_webrtc {

inline void log_line(const EngineEnv& env, const std::string& line) {
  if (env.log)
    env.log(line);
  else
    std::fputs(line.c_str(), stderr);
}

inline std::string describe(const EngineEnv& env, const CaptureStatus& s) {
  return env.describe ? env.describe(s) : describe_status(s);
}

// The thread that calls run() owns this state. What the stream callbacks or the meeting side also
// hold (sink, reference, the logs, the gap counters, cells, frames) sits behind shared pointers
// and is reached under a lock or as an atomic; the other members have no lock and must stay on
// that thread.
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
  // Samples past the drift correction that wait for a full block of 480.
  std::deque<float> mic_buffer;
  std::optional<Capture> capture;
  // The last path asked for, while in_use is the path really running. They differ after a
  // fallback, and only a change of the request is compared with this one, so a fallback is not
  // undone on each turn.
  uint8_t requested = 3;
  uint8_t in_use = 3;
  std::unique_ptr<meetaudio_dsp::MicChain> chain = std::make_unique<meetaudio_dsp::MicChain>();
  meetaudio_dsp::DriftState drift;
  std::unique_ptr<meetaudio_dsp::WebrtcProcessor> apm;
  std::vector<float> render_buffer;
  ReferenceAlign align;
  uint64_t frames_render = 0, frames_capture = 0;
  std::vector<float> out;
  std::vector<std::pair<double, uint64_t>> pairs;
  std::vector<float> taken, block_, ref_;  // one turn's buffers, kept between turns
  base::Clock::time_point last_report;

  std::optional<uint32_t> speaker_handle;
  MicInputs mic_inputs() const { return MicInputs{sink, mic_gaps, mic_log, speaker_handle}; }

  void set_status(const CaptureStatus& s) { *cells->status.lock_anyway() = s; }
  CaptureStatus status() { return *cells->status.lock_anyway(); }

  // Opens the speaker, then the microphone, and repeats turn() until stop is set or a turn returns
  // false. An error in this setup ends the engine, whereas a microphone that fails to reopen later
  // only changes the status.
  Status run() {
    auto& clock = *env.clock;
    auto cfg = layer->default_config(spk_dev);
    if (!cfg) return std::unexpected(cfg.error());
    spk_log = std::make_shared<audio::ClockLog>(clock.now());
    // Both logs count from the same start, so the drift estimate can compare the two streams'
    // times.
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
    // The request byte is not the path number: the initial byte 3 asks for path 2, and byte 2 for
    // path 3.
    requested = requested_path(cells->canceller_request.load());
    auto cap = open_microphone(requested, *layer, mic_dev, cells->mic_name, cells->speaker_name, mic_inputs(), env);
    if (!cap) return std::unexpected(cap.error());
    capture = std::move(*cap);
    in_use = capture->path;
    set_status(CaptureStatus{capture->fallback, capture->mode, capture->path});
    log_line(env, "meetaudio: microphone " + describe(env, status()) + "\n");
    // The speaker starts only after the microphone is open, so a failed microphone returns before
    // anything plays.
    if (auto ok = (*speaker)->play(); !ok) return std::unexpected(ok.error());
    chain = std::make_unique<meetaudio_dsp::MicChain>();
    if (in_use == 2) apm = meetaudio_dsp::new_processor();
    last_report = clock.now();
    while (!cells->stop.load()) {
      if (!turn()) break;
    }
    // The capture closes here, before the speaker, which is a local of run() and lives until the
    // return; a system path may have moved that speaker stream and holds its handle.
    out.clear();
    apm.reset();
    capture.reset();
    return base::ok();
  }

  // Reopens the microphone when the request changed or the running system path put a failure into
  // its error cell. After such a failure the built-in path 3 is opened, whatever was requested.
  void reopen_if_needed() {
    uint8_t r = requested_path(cells->canceller_request.load());
    std::optional<std::string> sys_error;
    if (capture && capture->system) sys_error = *capture->system->error->lock_anyway();
    if (r == requested && !sys_error) return;
    const uint8_t was = in_use;
    // The old capture goes before the sink is cleared; the other way round it could still add
    // samples after the clear.
    capture.reset();
    sink->lock_anyway()->clear();
    chain = std::make_unique<meetaudio_dsp::MicChain>();
    // Only the alignment state starts again; the resyncs and zero_blocks counters run on for the
    // report.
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
        // With path 0 running and the error "x", the status reads "windows-apo stopped: x".
        st.fallback = std::string(path_name(was)) + " stopped: " + *sys_error;
        st.canceller = 3;
      }
      capture->mode = r;
    }
    // Taken from the status, not from the capture, because the capture is empty after a failed
    // open.
    in_use = st.canceller;
    set_status(st);
    if (in_use == 2)
      apm = meetaudio_dsp::new_processor();
    else
      apm.reset();
    // Speaker samples queued during the reopening are older than the new microphone's first
    // samples and would be a stale echo reference.
    reference->lock_anyway()->clear();
    log_line(env, "meetaudio: microphone reopened, " + describe(env, st) + "\n");
    // Stored even when the open failed, so the next attempt waits for a different request instead
    // of coming every turn.
    requested = r;
  }

  // False when the engine must end.
  bool turn() {
    auto& clock = *env.clock;
    reopen_if_needed();
    {
      // Copied out rather than swapped: the sink keeps its storage for the microphone callback.
      {
        auto k = sink->lock_anyway();
        taken.assign(k->begin(), k->end());
        k->clear();
      }
      // A drift of 0 bypasses the resampler, and the samples pass unchanged.
      if (chain->drift != 0) {
        chain->drift_out.clear();
        chain->drift_resampler.process(taken, chain->drift_out);
        chain->drift_count += chain->drift_out.size();
        taken.swap(chain->drift_out);
      }
      mic_buffer.insert(mic_buffer.end(), taken.begin(), taken.end());
    }
    // The whole reference is consumed on each turn, even if no microphone block is ready, and goes
    // to the processor before the capture block. With 1100 samples in render_buffer, two blocks
    // are rendered and 140 samples wait for the next turn.
    if (in_use == 2 && apm) {
      auto& ref = ref_;
      {
        auto q = reference->lock_anyway();
        q->copy_front(q->size(), ref);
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
    // More than 200 ms of backlog is dropped whole rather than kept as delay: 9600 samples still
    // pass, 9601 do not. The jump breaks the match with the reference and the half-built frame, so
    // both start again.
    if (n >= 9601) {
      mic_buffer.clear();
      align.synced = align.zero_mode = false;
      align.underrun_since.reset();
      out.clear();
      return true;
    }
    if (n < kBlockSamples) {
      clock.sleep_for(std::chrono::milliseconds(3));
      return true;
    }
    auto& block = block_;
    if (in_use == 0 || in_use == 1) {
      // The system paths do not read the reference, but the speaker goes on filling it, so it is
      // emptied here.
      reference->lock_anyway()->clear();
      take_block(block);
      system_block(block);
    } else if (in_use == 3) {
      auto& ref = ref_;
      bool have;
      {
        auto q = reference->lock_anyway();
        have = reference_block(align, *q, clock.now(), ref);
      }
      // The block is taken only once its reference is there; until then the microphone samples
      // stay in mic_buffer and the next turn tries again.
      if (!have) {
        clock.sleep_for(std::chrono::milliseconds(2));
        return true;
      }
      take_block(block);
      chain->highpass.process(block);
      meetaudio_dsp::correct_builtin_drift(*chain);
      ++chain->frames;
      // Without a result from the canceller the high-passed block goes on as it is.
      if (auto cleaned = chain->canceller.process(block, ref)) block = std::move(*cleaned);
      if (cells->voice_processing.load()) {
        float p = chain->denoiser.process(block);
        // The last argument is true only while the far end is active and the near end is not, when
        // what the microphone hears is likely echo.
        chain->gate.apply(block, p, std::min<uint32_t>(cells->strength.load(), 100),
                         chain->canceller.far_end_active && !chain->canceller.near_end);
        meetaudio_dsp::automatic_gain(*chain, block, p);
      }
      meetaudio_dsp::soft_clip(block);
    } else {
      take_block(block);
      if (apm) {
        // 255 marks voice processing as off; the processor is set again only when the wanted level
        // differs from its current one.
        uint8_t want = cells->voice_processing.load() ? meetaudio_dsp::suppression_level(cells->strength.load()) : 255;
        if (want != apm->level) apm->set_suppression(want);
        apm->capture(block);
      }
      ++frames_capture;
      meetaudio_dsp::soft_clip(block);
    }
    // The gate does not run on this path, so voice counts as active and there is no floor to show.
    if (in_use == 2) {
      cells->voice_active.store(true);
      cells->noise_floor.store(0);
    } else if (cells->voice_processing.load()) {
      cells->voice_active.store(chain->gate.voice);
      double t = double(chain->gate.tracker) * 10000.0;
      // The floor is published in ten-thousandths, 0.25 as 2500, and limited before the cast
      // because a double outside the range of uint32_t has no defined conversion.
      cells->noise_floor.store(t <= 0 ? 0 : t >= 4294967295.0 ? 4294967295u : uint32_t(t));
    } else {
      cells->voice_active.store(true);
    }
    out.insert(out.end(), block.begin(), block.end());
    if (out.size() >= kFrameSamples) return hand_out();
    return true;
  }

  // Both streams' clock pairs, the speaker's first; the reference follows the microphone's clock.
  // Copied out rather than swapped: the logs keep their storage, so the stream callbacks do not allocate.
  void update_drift() {
    auto take = [&](audio::ClockLog& log) {
      auto p = log.pairs.lock_anyway();
      pairs.assign(p->begin(), p->end());
      p->clear();
    };
    take(*spk_log);
    for (auto& [t, n] : pairs) meetaudio_dsp::feed_speaker(drift, t, n);
    take(*mic_log);
    for (auto& [t, n] : pairs) meetaudio_dsp::feed_microphone(drift, t, n);
    // The reference of this turn is already resampled, so the new step takes effect on the next
    // one.
    apm->render_drift.step = drift.q;
  }

  // The caller has checked that at least 480 samples are waiting.
  void take_block(std::vector<float>& block) {
    block.assign(mic_buffer.begin(), mic_buffer.begin() + kBlockSamples);
    mic_buffer.erase(mic_buffer.begin(), mic_buffer.begin() + kBlockSamples);
  }

  // The built-in chain without canceller and drift correction; with no echo state to go by, the
  // gate is told false.
  void system_block(std::vector<float>& block) {
    chain->highpass.process(block);
    if (cells->voice_processing.load()) {
      float p = chain->denoiser.process(block);
      chain->gate.apply(block, p, std::min<uint32_t>(cells->strength.load(), 100), false);
      meetaudio_dsp::automatic_gain(*chain, block, p);
    }
    meetaudio_dsp::soft_clip(block);
  }

  // Turns the first 960 samples of out into a frame and returns false only when the sink did not
  // take it and the queue is closed.
  bool hand_out() {
    Frame f(kFrameSamples);
    // Full scale becomes 32767 or -32767, so -32768 does not occur.
    for (size_t i = 0; i < kFrameSamples; ++i) f[i] = int16_t(std::clamp(out[i], -1.0f, 1.0f) * 32767.0f);
    out.erase(out.begin(), out.begin() + kFrameSamples);
    // A muted frame is still delivered, as zeros, which keeps the frame pace and brings the level
    // to 0.
    if (cells->mute.load()) std::fill(f.begin(), f.end(), int16_t(0));
    int peak = 0;
    for (auto s : f) peak = std::max(peak, std::abs(int(s)));
    // A peak of 16384 gives 5000.
    cells->mic_level.store(uint32_t(peak * 10000 / 32768));
    bool done = false;
    {
      auto s = cells->frame_sink.lock_anyway();
      if (*s) {
        // The sink gets a copy, so a refused frame is still whole for the queue. A refusal also
        // removes the sink, and later frames are queued until another is set. The lock is held
        // during the call.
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
    if (now - last_report > std::chrono::seconds(30)) {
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
      // The drift is a ratio, so 0.00005 prints as 50 ppm.
      std::snprintf(b, sizeof b, "%.0f", chain->drift * 1e6);
      log_line(env, "meetaudio: " + describe(env, st) + ", echo delay " + delay + " ms, drift " + b + " ppm, re-sync " +
                        std::to_string(align.resyncs) + ", zero blocks " + std::to_string(align.zero_blocks) + ", holes mic " +
                        std::to_string(mic_gaps->load()) + " / speaker " + std::to_string(spk_gaps->load()) + "\n");
    }
  }
};


}  // namespace meetaudio_webrtc
