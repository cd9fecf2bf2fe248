// The voice link's device side on the private PulseAudio daemon.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "app/appearance.hpp"
#include "media/audio/voice_link.hpp"
#include "platform/audio_device.hpp"
#include "tests/support/env.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/pulse_fixture.hpp"

using namespace std::chrono_literals;

namespace {

template <class P>
bool eventually(P p, std::chrono::milliseconds limit = 15000ms) {
  return testsupport::eventually(p, limit, 10ms);
}

// Runs the link against real PulseAudio sinks. The default sink and source belong to the daemon
// and not to a test, so they are saved in SetUp and put back in TearDown. Appearance settings are
// global too and are reset to their defaults.
struct VoicePulse : ::testing::Test {
  testsupport::EnvGuard env{"VN_CONFIG", "VN_AUDIO_MIC", "VN_AUDIO_DUMP", "VN_AUDIO_TONE"};
  testsupport::TempDir dir{"od-voice-pulse"};
  std::string old_sink, old_source;
  std::shared_ptr<audio::VoiceStatus> status = std::make_shared<audio::VoiceStatus>();
  std::shared_ptr<audio::Guarded<std::vector<std::vector<uint8_t>>>> sent =
      std::make_shared<audio::Guarded<std::vector<std::vector<uint8_t>>>>();

  // pactl ends its output with a newline. Left in place, it would become part of the name handed
  // back in TearDown.
  static std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  void SetUp() override {
    if (auto why = testsupport::pulse_missing()) FAIL() << *why;
    setenv("VN_CONFIG", dir.path.c_str(), 1);
    old_sink = trimmed(testsupport::pactl({"get-default-sink"}).out);
    old_source = trimmed(testsupport::pactl({"get-default-source"}).out);
    // Removes a fake layer that may be set, so the link opens devices through the platform's own
    // one.
    audiodev::set_current(nullptr);
  }
  void TearDown() override {
    testsupport::pactl({"set-default-sink", old_sink});
    testsupport::pactl({"set-default-source", old_source});
    main::apply_appearance(nullptr, main::Appearance{});
  }
  std::string log() {
    std::ifstream f(dir.path / "capture.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static void end(std::unique_ptr<audio::VoiceLink>& link) {
    // The counter must be taken before reset destroys the link. A test that ends while threads
    // still run would let them use devices and settings of the next one.
    auto threads = link->threads();
    link.reset();
    ASSERT_TRUE(eventually([&] { return threads->load() == 0; }));
  }
};

}  // namespace

TEST_F(VoicePulse, IntegerDefaultSpeakerGivesTheFormatError) {
  // No speaker is chosen, so the link takes the default sink. Its 32-bit integer format is refused
  // instead of converted, and the reason reaches the status.
  auto s32 = testsupport::null_sink("od_t_v32", "Breit", {"format=s32le"});
  ASSERT_TRUE(s32.index);
  ASSERT_EQ(testsupport::pactl({"set-default-sink", "od_t_v32"}).status, 0);
  main::Appearance a;
  a.snd_on = true;
  main::apply_appearance(nullptr, a);
  auto link = audio::start_voice(status, audio::collecting_sender(sent));
  ASSERT_TRUE(eventually([&] { return !status->error().empty(); }));
  EXPECT_EQ(status->error(), "Lautsprecher: Wiedergabeformat I32 nicht unterstuetzt");
  end(link);
}

TEST_F(VoicePulse, UnloadedSpeakerLogsAndTheMicrophoneGoesOn) {
  // Speaker and microphone sit on two separate sinks. PulseAudio gives each sink a monitor source,
  // so unloading the speaker's sink leaves the recorded one alone.
  auto spk = testsupport::null_sink("od_t_vgone", "Weg Lautsprecher");
  auto mic = testsupport::null_sink("od_t_vmic", "Mikro Quelle");
  ASSERT_TRUE(spk.index && mic.index);
  main::Appearance a;
  a.snd_on = true;
  a.mic_on = true;
  a.spk_dev = "Weg Lautsprecher";
  a.mic_dev = "Monitor of Mikro Quelle";
  main::apply_appearance(nullptr, a);
  auto link = audio::start_voice(status, audio::collecting_sender(sent));
  ASSERT_TRUE(eventually([&] { return log().find("Lautsprecher: Weg Lautsprecher") != std::string::npos; })) << log();
  // Both sides must be running before the unload, or the test would see a failed open instead of a
  // device lost in use.
  ASSERT_TRUE(eventually([&] { return status->sent.load() > 5; }));
  spk.unload();
  ASSERT_TRUE(eventually([&] {
    return log().find("Lautsprecher-Fehler: The requested device is no longer available. For example, it has been "
                      "unplugged.") != std::string::npos;
  })) << log();
  // Ten more packets of 20 ms are about 200 ms of capture after the loss. The error text stays
  // empty: losing a running speaker goes to the log only.
  uint64_t before = status->sent.load();
  EXPECT_TRUE(eventually([&] { return status->sent.load() > before + 10; }));
  EXPECT_TRUE(status->error().empty());
  end(link);
}

TEST_F(VoicePulse, MissingChosenMicrophoneUsesTheDefault) {
  auto src = testsupport::null_sink("od_t_vdef", "Standard Quelle");
  ASSERT_TRUE(src.index);
  // The monitor of the new sink becomes the default source, so the fallback leads to a known
  // device whose description the log check can name.
  ASSERT_EQ(testsupport::pactl({"set-default-source", "od_t_vdef.monitor"}).status, 0);
  main::Appearance a;
  a.mic_on = true;
  a.mic_dev = "Gibt es nicht";
  main::apply_appearance(nullptr, a);
  auto link = audio::start_voice(status, audio::collecting_sender(sent));
  // Packets prove that the fallback device really records. The log is read only after end, when
  // its lines are complete.
  ASSERT_TRUE(eventually([&] { return status->sent.load() > 3; })) << status->error();
  end(link);
  auto l = log();
  EXPECT_NE(l.find("Microphone 'Gibt es nicht' not found - using the default"), std::string::npos) << l;
  EXPECT_NE(l.find("Mikrofon: Monitor of Standard Quelle @ "), std::string::npos) << l;
}
