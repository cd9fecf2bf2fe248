// Hands the meeting side its audio engine: the starter it calls, and the echo mode
// and canceller text the engine takes from the meeting settings.
#include "ondara/entry_audio.hpp"

#include "media/audio/meet_engine.hpp"
#include "meet/running.hpp"

namespace {

// Owns one running engine and presents it to the meeting side through the MeetAudioEngine
// interface. Settings are written into the engine's cells, and level, playout and status are read
// back from the same cells; only the device names and the frame queue come from the engine itself.
class EngineHandle final : public meetui::MeetAudioEngine {
 public:
  explicit EngineHandle(std::unique_ptr<meetaudio_webrtc::MeetAudio> a) : a_(std::move(a)) {}
  std::string mic_name() const override { return a_->mic_name(); }
  std::string speaker_name() const override { return a_->speaker_name(); }
  void apply_settings(bool mic_muted, bool gate_on, uint8_t gate_strength) override {
    a_->cells->mute.store(mic_muted);
    a_->cells->voice_processing.store(gate_on);
    a_->cells->strength.store(gate_strength);
  }
  uint32_t mic_level() const override { return a_->cells->mic_level.load(); }
  std::optional<std::vector<int16_t>> take_mic_frame() override {
    // A wait of zero makes this a poll: with no frame ready, or no frame queue at all, the caller
    // gets nullopt at once.
    return a_->frames ? a_->frames->pop_for(std::chrono::milliseconds(0)) : std::nullopt;
  }
  meetaudio_dsp::PlayoutRef playout() const override { return a_->cells->playout; }
  void set_mic_muted(bool muted) override { a_->cells->mute.store(muted); }
  void set_frame_sink(std::function<bool(std::vector<int16_t>)> sink) override {
    *a_->cells->frame_sink.lock_anyway() = std::move(sink);
  }
  void set_canceller(uint8_t selector) override { a_->cells->canceller_request.store(selector); }
  std::optional<meetui::EngineEchoStatus> echo_status() const override {
    // The copy is made while the lock is held, so the move on the next line empties only this copy
    // and not the engine's own status.
    meetaudio_webrtc::CaptureStatus st = *a_->cells->status.lock_anyway();
    return meetui::EngineEchoStatus{std::move(st.fallback), st.canceller, st.mode};
  }

 private:
  std::unique_ptr<meetaudio_webrtc::MeetAudio> a_;
};

}  // namespace

namespace main {

// Both hooks are in place before the starter is registered, so an engine started through it finds
// them set.
void install_meeting_audio() {
  auto& env = meetaudio_webrtc::default_env();
  env.echo_mode = [] { return uint8_t(meetui::migrate_echo_mode()); };
  env.describe = [](const meetaudio_webrtc::CaptureStatus& s) {
    // Numbers outside the known range are replaced before the casts: canceller 7 becomes 3 and
    // mode 9 becomes 2.
    return meetaudio_webrtc::describe_canceller(meetaudio_webrtc::CancellerKind(s.canceller < 4 ? s.canceller : 3),
                                                meetui::EchoMode(s.mode < 4 ? s.mode : 2), s.fallback);
  };
  meetui::set_audio_starter([](const std::optional<std::string>& mic, const std::optional<std::string>& speaker)
                                -> Result<std::unique_ptr<meetui::MeetAudioEngine>> {
    auto a = meetaudio_webrtc::start(mic, speaker);
    if (!a) return std::unexpected(a.error());
    return std::unique_ptr<meetui::MeetAudioEngine>(std::make_unique<EngineHandle>(std::move(*a)));
  });
}

}  // namespace main
