// The "webrtc" path's processing: webrtc-audio-processing 0.3 for echo cancellation
// and noise suppression. Its gain control predates the adaptive digital controller
// the meeting engine wants, so that controller is ours and runs after the library.
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "media/audio/webrtc_apm.hpp"

namespace meetaudio_dsp {

namespace {

// Adaptive digital gain: headroom 5 dB, at most 50 dB, starting at 6 dB, changing by
// at most 6 dB per second, and never lifting the noise above -50 dBFS.
struct DigitalGain {
  static constexpr float kHeadroom = 5, kMaxGain = 50, kInitial = 6, kChangePerSecond = 6, kMaxNoise = -50;
  float gain_db = kInitial;
  float speech_db = -30;   // peak level of voice
  float noise_db = -90;    // noise floor (slow up, fast down)
  // The first block sets the noise floor directly; climbing from -90 at 0.01 dB a block would take
  // thousands of blocks.
  bool first = true;

  void process(std::span<float> block) {
    float peak = 0;
    double sum = 0;
    for (float x : block) {
      peak = std::max(peak, std::fabs(x));
      sum += double(x) * x;
    }
    // The small constants keep log10 away from zero: a silent block reads -120 dB RMS and -180 dB
    // peak. An empty block is divided by 1 instead of 0.
    const float rms_db = 10.0f * std::log10(float(sum / std::max<size_t>(block.size(), 1)) + 1e-12f);
    const float peak_db = 20.0f * std::log10(peak + 1e-9f);
    if (first) {
      noise_db = rms_db;
      first = false;
    } else {
      noise_db = rms_db < noise_db ? 0.7f * noise_db + 0.3f * rms_db : noise_db + 0.01f;
    }
    // Speech level is learned only from blocks 10 dB above the floor, so pauses do not drag it
    // down and push the gain up.
    if (rms_db > noise_db + 10) speech_db = 0.9f * speech_db + 0.1f * peak_db;
    // With speech at -30 dB the target is -5 + 30 = 25 dB; a noise floor of -60 dB then caps it at
    // 10. The floor of 0 means this stage amplifies but does not attenuate.
    float target = std::min(kMaxGain, -kHeadroom - speech_db);
    target = std::min(target, kMaxNoise - noise_db);
    target = std::max(target, 0.0f);
    // The step follows the block length: 480 samples allow 6 * 480 / 48000 = 0.06 dB.
    const float step = kChangePerSecond * float(block.size()) / 48000.0f;
    gain_db = gain_db < target ? std::min(gain_db + step, target) : std::max(gain_db - step, target);
    const float g = std::pow(10.0f, gain_db / 20.0f);
    for (auto& x : block) x = std::clamp(x * g, -1.0f, 1.0f);
  }
};

// Playback goes through render as the echo reference, microphone blocks through capture, which
// cleans them in place. Both tell the library 48 kHz mono, which means 10-ms frames, so each block
// must hold 480 samples; its length is not passed on.
class Apm final : public WebrtcProcessor {
 public:
  Apm() {
    webrtc::Config config;
    apm_.reset(webrtc::AudioProcessing::Create(config));
    auto* aec = apm_->echo_cancellation();
    aec->Enable(true);
    // Metrics and delay logging must be on for erle_db and delay_ms to get values.
    aec->enable_metrics(true);
    aec->enable_delay_logging(true);
    aec->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
    apm_->high_pass_filter()->Enable(true);
    apm_->gain_control()->Enable(false);
    set_suppression(2);
  }

  void render(std::span<const float> block) override {
    // The library writes a processed reverse stream too; the copy takes that output, so the
    // caller's block stays unchanged.
    std::vector<float> copy(block.begin(), block.end());
    const float* src[1] = {copy.data()};
    float* dst[1] = {copy.data()};
    webrtc::StreamConfig cfg(48000, 1);
    apm_->ProcessReverseStream(src, cfg, cfg, dst);
  }

  void capture(std::span<float> block) override {
    // With echo cancellation on, the library expects a delay before each ProcessStream call, so it
    // is set for every block.
    apm_->set_stream_delay_ms(30);
    const float* src[1] = {block.data()};
    float* dst[1] = {block.data()};
    webrtc::StreamConfig cfg(48000, 1);
    apm_->ProcessStream(src, cfg, cfg, dst);
    if (level != 255) agc_.process(block);
  }

  // Levels 0 to 3 pick the library's steps and 4 to 254 count as the highest. 255 turns off noise
  // suppression and, through capture, the digital gain; echo cancellation and the high-pass filter
  // stay on.
  void set_suppression(uint8_t l) override {
    level = l;
    auto* ns = apm_->noise_suppression();
    if (l == 255) {
      ns->Enable(false);
      return;
    }
    static constexpr webrtc::NoiseSuppression::Level levels[] = {
        webrtc::NoiseSuppression::kLow, webrtc::NoiseSuppression::kModerate, webrtc::NoiseSuppression::kHigh,
        webrtc::NoiseSuppression::kVeryHigh};
    ns->set_level(levels[std::min<uint8_t>(l, 3)]);
    ns->Enable(true);
  }

  std::optional<double> erle_db() override {
    webrtc::EchoCancellation::Metrics m{};
    if (apm_->echo_cancellation()->GetMetrics(&m) != 0) return std::nullopt;
    return double(m.echo_return_loss_enhancement.average);
  }

  std::optional<int> delay_ms() override {
    int median = 0, std_dev = 0;
    // A failed query and a negative median both mean there is no delay to report.
    if (apm_->echo_cancellation()->GetDelayMetrics(&median, &std_dev) != 0 || median < 0) return std::nullopt;
    return median;
  }

 private:
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  DigitalGain agc_;
};

}  // namespace

std::unique_ptr<WebrtcProcessor> new_processor() { return std::make_unique<Apm>(); }

}  // namespace meetaudio_dsp
