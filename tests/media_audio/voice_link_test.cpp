// The voice link on the fake device layer: callbacks, device choice, packets, dump.
#include "media/audio/voice_link.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "app/appearance.hpp"
#include "base/files.hpp"
#include "media/audio/voice_codec.hpp"
#include "platform/audio_fake.hpp"
#include "tests/support/env.hpp"
#include "tests/support/eventually.hpp"

using namespace audio;
using audiodev::Direction;
using audiodev::SampleFormat;
using namespace std::chrono_literals;

namespace {

template <class P>
bool eventually(P p, std::chrono::milliseconds limit = 15000ms) {
  return testsupport::eventually(p, limit, 1ms);
}

// A file that does not exist reads as an empty string, so a check on its content fails instead of
// throwing.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Puts the link on a fake device layer and a temporary config directory, where capture.log is
// written. The device layer and the appearance settings are global, so both are reset before and
// after each test. status and sent are shared with the link and remain readable after it has
// ended.
struct VoiceFixture : ::testing::Test {
  testsupport::EnvGuard env{"VN_CONFIG", "VN_AUDIO_MIC", "VN_AUDIO_DUMP", "VN_AUDIO_TONE"};
  testsupport::TempDir dir{"od-voice"};
  std::shared_ptr<audiodev::FakeLayer> fake = std::make_shared<audiodev::FakeLayer>();
  std::shared_ptr<VoiceStatus> status = std::make_shared<VoiceStatus>();
  std::shared_ptr<Guarded<std::vector<std::vector<uint8_t>>>> sent =
      std::make_shared<Guarded<std::vector<std::vector<uint8_t>>>>();

  void SetUp() override {
    setenv("VN_CONFIG", dir.path.c_str(), 1);
    audiodev::set_current(fake);
    set_appearance(false, false, std::nullopt, std::nullopt);
  }
  void TearDown() override {
    audiodev::set_current(nullptr);
    set_appearance(false, false, std::nullopt, std::nullopt);
  }
  // Replaces the whole appearance. start_voice takes its switches and device names from it, so
  // this has to come before the start.
  static void set_appearance(bool mic, bool snd, std::optional<std::string> mic_dev, std::optional<std::string> spk_dev) {
    main::Appearance a;
    a.mic_on = mic;
    a.snd_on = snd;
    a.mic_dev = std::move(mic_dev);
    a.spk_dev = std::move(spk_dev);
    main::apply_appearance(nullptr, a);
  }
  static void end(std::unique_ptr<VoiceLink>& link) {
    // The thread counter is fetched first because the link is gone after reset. Waiting for 0
    // matters: the threads may outlive reset, and the log, the dump and the stream state are final
    // only when they have ended. ASSERT_TRUE leaves this helper only, not the calling test.
    auto threads = link->threads();
    link.reset();
    ASSERT_TRUE(eventually([&] { return threads->load() == 0; }));
  }
  std::string capture_log() { return read_file(dir.path / "capture.log"); }
  size_t packets() { return sent->lock_anyway()->size(); }
};

}  // namespace

TEST(VoiceCallbacks, SpeakerWaitsForPrebufferAndRestartsAfterUnderrun) {
  VoiceSpeakerState s{std::make_shared<PlaybackQueue>(), std::make_shared<std::atomic<bool>>(false), 24000, 1};
  auto fill = [&](size_t n, int16_t v) {
    auto q = s.queue->lock_anyway();
    q->insert(q->end(), n, v);
  };
  // Playback starts at 960 queued samples, 40 ms at 24 kHz. At 959 the pull gives silence and
  // takes nothing: with one more sample the queue holds 960, and 960 - 241 = 719 remain after the
  // next pull.
  fill(959, 100);
  EXPECT_EQ(pull_voice_samples(s, 240), std::vector<int16_t>(240, 0));
  fill(1, 100);
  EXPECT_EQ(pull_voice_samples(s, 240), std::vector<int16_t>(240, 100));  // takes 241
  EXPECT_EQ(s.queue->lock_anyway()->size(), 719u);
  // The queue goes from 719 to 478 and then to 237. The next pull cannot be served, so it returns
  // silence and clears started, and the full prebuffer is needed again.
  pull_voice_samples(s, 240);
  pull_voice_samples(s, 240);  // 237 left: fewer than 241
  EXPECT_EQ(pull_voice_samples(s, 240), std::vector<int16_t>(240, 0));
  EXPECT_FALSE(s.started->load());
  fill(500, 7);  // 737 queued, below 960 again
  EXPECT_EQ(pull_voice_samples(s, 240), std::vector<int16_t>(240, 0));
}

TEST(VoiceCallbacks, SampleConversions) {
  VoiceSpeakerState s{std::make_shared<PlaybackQueue>(), std::make_shared<std::atomic<bool>>(false), 24000, 2};
  std::vector<uint16_t> u(6, 1);
  voice_out_u16(s, u);
  EXPECT_EQ(u, std::vector<uint16_t>(6, 32768));  // silence of an unsigned device
  // 2000 samples are above the prebuffer, so playback starts at once. Each mono sample goes to
  // both channels: -16384 becomes -0.5 as float and 16384 as unsigned.
  s.queue->lock_anyway()->assign(2000, -16384);
  std::vector<float> f(5);  // two frames and a partial one, which has no sample of its own
  voice_out_f32(s, f);
  EXPECT_EQ(f, (std::vector<float>{-0.5f, -0.5f, -0.5f, -0.5f, 0.0f}));
  std::vector<int16_t> i16(4);
  voice_out_i16(s, i16);
  EXPECT_EQ(i16, std::vector<int16_t>(4, -16384));
  std::vector<uint16_t> u2(2);
  voice_out_u16(s, u2);
  EXPECT_EQ(u2, std::vector<uint16_t>(2, 16384));

  VoiceMicState m{std::make_shared<CaptureBuffer>(), 2};
  // Frames are averaged to mono. 1.5 is clamped to 32767, -1.0 scales to -32767, and the frame
  // with a NaN becomes 0.
  voice_in_f32(m, std::vector<float>{1.5f, 1.5f, -1.0f, -1.0f, 0.5f, NAN});
  // The mean is cut toward zero, so -3 and 0 give -1. The two full-scale samples need a sum wider
  // than 16 bits. The lone 5 is still divided by the two channels and gives 2.
  voice_in_i16(m, std::vector<int16_t>{-3, 0, 32767, 32767, 5});
  // 32768 is the zero level, so 0 maps to -32768, and 32768 with 32771 averages 0 and 3 to 1. The
  // lone 65535 is 32767 over two channels, 16383.
  voice_in_u16(m, std::vector<uint16_t>{0, 0, 32768, 32771, 65535});
  EXPECT_EQ(*m.buffer->lock_anyway(),
            (std::vector<int16_t>{32767, -32767, 0, -1, 32767, 2, -32768, 1, 16383}));
}

TEST_F(VoiceFixture, MicrophonePacketsAtTwentyFourKilohertzWithRunningSeq) {
  fake->add(Direction::Input, "mic0", "Mic", {48000, 2, SampleFormat::I16});
  fake->set_default(Direction::Input, "mic0");
  setenv("VN_AUDIO_MIC", "1", 1);
  auto link = start_voice(status, collecting_sender(sent));
  EXPECT_TRUE(status->mic_on.load());
  // The stream is opened on another thread, so the test must see it playing before it feeds input.
  ASSERT_TRUE(eventually([&] { return fake->playing(0); }));
  // 960 stereo frames are 20 ms at 48 kHz. Halved to 24 kHz they make 480 samples, exactly one
  // packet of 243 bytes.
  std::vector<int16_t> frames(2 * 960);
  for (size_t i = 0; i < 960; ++i) frames[2 * i] = frames[2 * i + 1] = int16_t(8000 * std::sin(0.0576 * double(i)));
  fake->tick_input_of(0, frames);
  ASSERT_TRUE(eventually([&] { return packets() == 1; }));
  fake->tick_input_of(0, frames);
  ASSERT_TRUE(eventually([&] { return packets() == 2; }));
  EXPECT_EQ(status->sent.load(), 2u);
  EXPECT_GT(status->mic_level.load(), 0u);
  for (auto& p : *sent->lock_anyway()) EXPECT_EQ(p.size(), 243u);
  // Switching off drops what is pending and shows level 0.
  status->mic_on.store(false);
  fake->tick_input_of(0, std::vector<int16_t>(600, 1000));
  ASSERT_TRUE(eventually([&] { return status->mic_level.load() == 0; }));
  EXPECT_EQ(packets(), 2u);
  end(link);
  EXPECT_FALSE(fake->alive(0));
}

TEST_F(VoiceFixture, MicSwitchRules) {
  // The microphone is on if the setting is on or the variable is exactly "1"; "true" and "01" do
  // not count, and "0" cannot switch the setting off. No device exists in this test, so mic_on
  // shows the switch and not an open stream.
  struct Case {
    bool setting;
    const char* env;
    bool on;
  } cases[] = {{false, "1", true}, {false, "true", false}, {false, "01", false}, {false, nullptr, false}, {true, "0", true}};
  for (auto& c : cases) {
    set_appearance(c.setting, false, std::nullopt, std::nullopt);
    if (c.env)
      setenv("VN_AUDIO_MIC", c.env, 1);
    else
      unsetenv("VN_AUDIO_MIC");
    auto link = start_voice(status, collecting_sender(sent));
    EXPECT_EQ(status->mic_on.load(), c.on) << (c.env ? c.env : "(unset)");
    end(link);
  }
}

TEST_F(VoiceFixture, MissingChosenDeviceFallsBackAndBadFormatsFail) {
  // Names are matched with their case, so "mic" does not find "Mic" and the default is taken,
  // which happens to be the same device. Its I32 format is then refused. The speaker side is
  // independent and plays on its own default.
  fake->add(Direction::Input, "mic0", "Mic", {48000, 1, SampleFormat::I32});
  fake->add(Direction::Output, "spk0", "Lautsprecher", {44100, 2, SampleFormat::U16});
  fake->set_default(Direction::Input, "mic0");
  fake->set_default(Direction::Output, "spk0");
  set_appearance(true, true, std::string("mic"), std::string("Gone"));
  auto link = start_voice(status, collecting_sender(sent));
  ASSERT_TRUE(eventually([&] { return fake->playing(0); }));
  ASSERT_TRUE(eventually([&] { return !status->error().empty(); }));
  EXPECT_EQ(status->error(), "Mikrofon: Aufnahmeformat I32 nicht unterstuetzt");
  // The refused microphone leaves no stream behind, so the speaker is stream 0 whichever side
  // starts first.
  EXPECT_EQ(fake->device_of(0), "spk0");
  end(link);
  auto log = capture_log();
  EXPECT_NE(log.find("Speaker 'Gone' not found - using the default"), std::string::npos) << log;
  EXPECT_NE(log.find("Microphone 'mic' not found - using the default"), std::string::npos) << log;  // case differs
  EXPECT_NE(log.find("Lautsprecher: Lautsprecher @ 44100 Hz, 2 Kanal(e)"), std::string::npos) << log;
}

TEST_F(VoiceFixture, NoDeviceErrorsAndClosedSwitchOpensNothing) {
  set_appearance(true, false, std::nullopt, std::nullopt);
  auto link = start_voice(status, collecting_sender(sent));
  ASSERT_TRUE(eventually([&] { return !status->error().empty(); }));
  // A missing input device ends up as text in the status; start_voice itself still returns a link.
  EXPECT_EQ(status->error(), "Mikrofon: kein Aufnahmegeraet");
  end(link);
  EXPECT_EQ(fake->stream_count(), 0u);  // the speaker switch was never on
}

TEST_F(VoiceFixture, ToneSendsWithoutADevice) {
  // The value "0" turns the tone on as well: being set is what counts. The tone stands in for the
  // microphone, so packets flow while no stream is opened.
  setenv("VN_AUDIO_TONE", "0", 1);
  setenv("VN_AUDIO_MIC", "1", 1);
  auto link = start_voice(status, collecting_sender(sent));
  ASSERT_TRUE(eventually([&] { return packets() >= 3; }));
  end(link);
  EXPECT_EQ(fake->stream_count(), 0u);
  auto first = sent->lock_anyway()->front();
  auto pcm = decode_adpcm(first);
  EXPECT_EQ(status->mic_level.load(), 100u);
  // The first two bytes of a packet are its first sample, so this reads the start of the tone
  // without decoding.
  EXPECT_EQ(first[0] | first[1] << 8, 0);  // the tone starts at phase 0
  EXPECT_GT(level_percent(pcm), 90u);
}

TEST_F(VoiceFixture, ReceivedPacketsCountDumpAndQueueUnderTheCap) {
  auto dump = dir.path / "dump.wav";
  setenv("VN_AUDIO_DUMP", dump.c_str(), 1);
  set_appearance(false, false, std::nullopt, std::nullopt);
  auto link = start_voice(status, collecting_sender(sent));
  // The header is written at the start, before any sample, so the dump is 44 bytes long from the
  // beginning.
  EXPECT_EQ(read_file(dump).size(), 44u);
  auto pkt = encode_adpcm(std::vector<int16_t>(480, 3000));
  // Two bytes are shorter than the block header and three carry no samples, so neither adds to the
  // dump. Both still count as received.
  play_voice_packet(*link, 1, std::vector<uint8_t>{1, 2});  // only counted
  play_voice_packet(*link, 2, std::vector<uint8_t>{1, 2, 3});
  play_voice_packet(*link, 3, pkt);  // speaker off: dumped, not queued
  EXPECT_EQ(status->received.load(), 3u);
  EXPECT_GT(status->speaker_level.load(), 90u);
  EXPECT_TRUE(link->playback_queue()->lock_anyway()->empty());
  status->speaker_on.store(true);
  // No output device exists, so nothing drains the queue and the sizes are exact. 11900 + 480 is
  // 380 over the cap of 12000 (half a second), and the 380 oldest samples are dropped.
  link->playback_queue()->lock_anyway()->assign(11900, 1);
  play_voice_packet(*link, 4, pkt);
  {
    auto q = link->playback_queue()->lock_anyway();
    EXPECT_EQ(q->size(), 12000u);
    EXPECT_EQ(std::count(q->begin(), q->end(), 1), 11900 - 380);
  }
  end(link);
  // Packets 3 and 4 were dumped with 480 samples each, hence 960 of 2 bytes. The sizes in the
  // header are right only after the link has ended.
  auto wav = read_file(dump);
  ASSERT_EQ(wav.size(), 44u + 2 * 960);
  auto h = wav_header(960);
  EXPECT_EQ(wav.substr(0, 44), std::string(h.begin(), h.end()));
}

TEST_F(VoiceFixture, EmptyDumpGetsAFinalHeader) {
  auto dump = dir.path / "empty.wav";
  setenv("VN_AUDIO_DUMP", dump.c_str(), 1);
  auto link = start_voice(status, collecting_sender(sent));
  end(link);
  auto wav = read_file(dump);
  auto h = wav_header(0);
  EXPECT_EQ(wav, std::string(h.begin(), h.end()));
  EXPECT_NE(capture_log().find("Audio-Mitschnitt: " + dump.string() + " (0 Samples)"), std::string::npos);
}

TEST_F(VoiceFixture, SpeakerPlaysWhatTheLinkQueuesOnAUnsignedDevice) {
  fake->add(Direction::Output, "spk0", "Out", {24000, 1, SampleFormat::U16});
  fake->set_default(Direction::Output, "spk0");
  set_appearance(false, true, std::nullopt, std::nullopt);
  auto link = start_voice(status, collecting_sender(sent));
  ASSERT_TRUE(eventually([&] { return fake->playing(0); }));
  // With nothing queued, an unsigned device must get its midpoint 32768; zeros would be full
  // negative deflection.
  EXPECT_EQ(fake->tick_output_as<uint16_t>(0, 240), std::vector<uint16_t>(240, 32768));
  auto pkt = encode_adpcm(std::vector<int16_t>(480, 5000));
  // One packet is 480 samples, half of the prebuffer. Both are needed to reach 960 and start
  // playback.
  play_voice_packet(*link, 1, pkt);
  play_voice_packet(*link, 2, pkt);
  auto out = fake->tick_output_as<uint16_t>(0, 240);
  ASSERT_EQ(out.size(), 240u);
  EXPECT_GT(out[200], 32768 + 4000);
  // The device goes away while its stream is playing. The loss is written to the log, which is
  // read after the threads have ended.
  fake->remove("spk0");
  end(link);
  EXPECT_NE(capture_log().find("Lautsprecher-Fehler: The requested device is no longer available."), std::string::npos);
}

TEST_F(VoiceFixture, AnyReceivedDataKeepsTheQueueUnderItsCap) {
  auto link = start_voice(status, collecting_sender(sent));
  status->speaker_on.store(true);
  uint32_t seed = 12345;
  // The fixed seed makes each run use the same bytes. The top byte is taken because the low bits
  // of such a generator repeat after short periods.
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  // The lengths cover blocks without a full header, without samples, and large ones. 4096 bytes
  // decode to 2 x 4093 = 8186 samples, so the last two blocks alone exceed the cap.
  for (size_t len : {0, 1, 2, 3, 4, 5, 244, 1000, 4095, 4096}) {
    std::vector<uint8_t> data(len);
    for (auto& b : data) b = uint8_t(next() >> 24);
    // 89 + 0 to 166 gives 89 to 255, all above 88, so each block with a header depends on the
    // index clamp.
    if (len > 2) data[2] = uint8_t(89 + next() % 167);  // index beyond the table
    play_voice_packet(*link, uint32_t(len), data);
    EXPECT_LE(link->playback_queue()->lock_anyway()->size(), kPlaybackCap);
    EXPECT_LE(status->speaker_level.load(), 100u);
  }
  EXPECT_EQ(status->received.load(), 10u);
  end(link);
}
