/*
 * Records the microphone through an echo-cancelling source loaded into PulseAudio and delivers 48
 * kHz mono floats to the job's sink. The two entry points differ in module method, rate, sample
 * format and data handler; both block their thread in run_path. That loads the module, opens a
 * record stream on its source and polls every 10 ms for the bytes the stream callback has gathered
 * under a mutex. It ends on the job's stop flag, a setup error or 2 s without data. The job gets
 * one setup report, and a later failure goes to its error slot.
 */
#include "media/audio/sysaec.hpp"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdio>

#include "media/audio/threadprio.hpp"
#include "platform/audio_device.hpp"
#include "platform/audio_pulse.hpp"

namespace sysaec {

using namespace std::chrono_literals;
using audiodev::Direction;

std::string step_error(const std::string& step, uint32_t code) {
  char b[16];
  std::snprintf(b, sizeof b, "%08X", unsigned(code));
  return step + " failed (0x" + b + ")";
}

// Appending and trimming happen under one lock, so others who take it never see more than max
// samples. With max 960, 900 held and 480 arriving, the 420 oldest are erased.
void push_samples(audio::CaptureSink& sink, size_t max, std::span<const float> samples) {
  auto v = sink.lock_anyway();
  v->insert(v->end(), samples.begin(), samples.end());
  if (v->size() > max) v->erase(v->begin(), v->begin() + ptrdiff_t(v->size() - max));
}

namespace {

// Numbers the modules of this process; together with the process id it keeps source and sink names
// distinct when several paths run at once.
std::atomic<uint32_t> g_instance{0};

// The device's PulseAudio name by its description; the default device when none matches.
std::string find_endpoint(audiodev::Layer& layer, Direction d, const std::string& name) {
  // A failed listing or an unmatched name falls through to the default device, and of several
  // devices with the same description the first wins. An empty result makes load give up.
  if (!name.empty())
    if (auto devs = layer.devices(d))
      for (auto& dev : *devs)
        if (dev.name && *dev.name == name) return dev.id;
  if (auto def = layer.default_device(d); def && *def) return (*def)->id;
  return {};
}

// The module is loaded with `format` and the record stream is opened with `sample`, so both must
// name the same encoding.
struct Method {
  const char* aec;
  uint32_t rate;
  const char* format;
  audiodev::SampleFormat sample;
};

// One module-echo-cancel between the chosen source and sink, with this process's speaker on its sink.
class EchoModule {
 public:
  // Undoes only the steps that load completed. The speaker stream goes back first, because the
  // module's sink disappears when the module is unloaded.
  ~EchoModule() {
    if (moved_) pulsectl::move_sink_input(*speaker_, original_sink_);
    if (module_) pulsectl::unload_module(*module_);
  }

  std::optional<std::string> load(const meetaudio_webrtc::SysCaptureJob& job, const Method& m, audiodev::Layer& layer) {
    std::string source = find_endpoint(layer, Direction::Input, job.mic_name);
    std::string sink = find_endpoint(layer, Direction::Output, job.speaker_name);
    if (source.empty() || sink.empty()) return std::string("device not among the active endpoints");
    const uint32_t n = g_instance.fetch_add(1);
    source_name_ = "od_aec_source_" + std::to_string(::getpid()) + "_" + std::to_string(n);
    sink_name_ = "od_aec_sink_" + std::to_string(::getpid()) + "_" + std::to_string(n);
    std::string args = "aec_method=" + std::string(m.aec) + " source_master=" + source + " sink_master=" + sink +
                       " source_name=" + source_name_ + " sink_name=" + sink_name_ + " rate=" + std::to_string(m.rate) +
                       " channels=1 format=" + m.format + " use_master_format=0";
    auto idx = pulsectl::load_module("module-echo-cancel", args);
    if (!idx) return step_error("module-echo-cancel", uint32_t(idx.error()));
    // Stored before the speaker is touched, so that a failure in the steps below still unloads the
    // module on destruction.
    module_ = *idx;
    if (job.speaker_stream) {
      // The current sink has to be read before the move; afterwards the lookup would name the
      // module's own sink and there would be nothing to go back to.
      auto was = pulsectl::sink_of(*job.speaker_stream);
      if (!was) return step_error("sink-input info", uint32_t(was.error()));
      if (int e = pulsectl::move_sink_input(*job.speaker_stream, sink_name_); e != 0)
        return step_error("move-sink-input", uint32_t(e));
      speaker_ = job.speaker_stream;
      original_sink_ = *was;
      moved_ = true;
    }
    return std::nullopt;
  }
  audiodev::Device source() const { return audiodev::Device{source_name_, source_name_, Direction::Input}; }

 private:
  std::optional<uint32_t> module_;
  std::optional<uint32_t> speaker_;
  std::string original_sink_, source_name_, sink_name_;
  bool moved_ = false;
};

// The end report: the setup error, or the error slot after a start.
void end_report(meetaudio_webrtc::SysCaptureJob& job, bool& reported, const std::optional<std::string>& error) {
  if (!reported) {
    // A stop before the first data on the path that reports late arrives here with no error, so
    // the fallback text is sent and the job still gets its report.
    job.report(error.value_or("capture ended during setup"));
    reported = true;
  } else if (error) {
    *job.error->lock_anyway() = *error;
  }
}

template <class Read>
std::optional<std::string> run_path(meetaudio_webrtc::SysCaptureJob& job, const Method& m, bool& reported,
                                    bool report_at_start, const char* silent_error, Read on_data) {
  auto layer = audiodev::current();
  // Declared before the stream, so on every return the stream is destroyed first and the module
  // unloaded after it.
  EchoModule mod;
  if (auto e = mod.load(job, m, *layer)) return e;
  // Shared with the callback, which keeps the mutex and the bytes alive for as long as the stream
  // holds it.
  auto st = std::make_shared<std::pair<std::mutex, std::vector<std::byte>>>();
  auto stream = layer->build_input(
      mod.source(), audiodev::StreamConfig{m.rate, 1, m.sample},
      [st](std::span<const std::byte> b, const audiodev::StreamTime&) {
        std::lock_guard l(st->first);
        st->second.insert(st->second.end(), b.begin(), b.end());
      },
      [](const audiodev::StreamError&) {});
  if (!stream) return "record stream: " + stream.error().text();
  if (auto ok = (*stream)->play(); !ok) return "record stream start: " + ok.error().text();
  // One path reports success as soon as the stream plays. The other waits for the first data, so a
  // silent device there ends as a setup error.
  if (report_at_start) {
    job.report(std::nullopt);
    reported = true;
  }
  auto last = std::chrono::steady_clock::now();
  while (!job.stop->load()) {
    std::this_thread::sleep_for(10ms);
    std::vector<std::byte> got;
    {
      // Swapping keeps the lock short: the stream callback never waits for the conversion done in
      // on_data.
      std::lock_guard l(st->first);
      got.swap(st->second);
    }
    if (!got.empty()) {
      on_data(got);
      last = std::chrono::steady_clock::now();
      if (!reported) {
        job.report(std::nullopt);
        reported = true;
      }
    }
    if (std::chrono::steady_clock::now() - last > 2s) return std::string(silent_error);
  }
  return std::nullopt;
}

}  // namespace

void run_apo_capture(meetaudio_webrtc::SysCaptureJob job) {
  threadprio::raise_current_thread(threadprio::ThreadClass::Audio);
  bool reported = false;
  auto err = run_path(job, Method{"webrtc", 48000, "float32le", audiodev::SampleFormat::F32}, reported, true,
                      "no microphone data for 2 s", [&](const std::vector<std::byte>& b) {
                        push_samples(*job.sink, job.sink_cap,
                                     std::span(reinterpret_cast<const float*>(b.data()), b.size() / 4));
                      });
  end_report(job, reported, err);
}

void run_dsp_capture(meetaudio_webrtc::SysCaptureJob job) {
  threadprio::raise_current_thread(threadprio::ThreadClass::Audio);
  bool reported = false;
  // Lives outside the handler because its history has to carry over from one block to the next. At
  // 16 kHz input it yields about three samples for each one put in.
  meetaudio_dsp::Resampler rs(16000, 0.97);
  std::vector<float> work, out;
  auto err = run_path(job, Method{"speex", 16000, "s16le", audiodev::SampleFormat::I16}, reported, false,
                      "no microphone data from the DSP for 2 s", [&](const std::vector<std::byte>& b) {
                        auto* s = reinterpret_cast<const int16_t*>(b.data());
                        work.resize(b.size() / 2);
                        for (size_t i = 0; i < work.size(); ++i) work[i] = float(s[i]) / 32768.0f;
                        // process appends, so without this the previous block would be pushed
                        // again.
                        out.clear();
                        rs.process(work, out);
                        push_samples(*job.sink, job.sink_cap, out);
                      });
  end_report(job, reported, err);
}

}  // namespace sysaec
