// The meeting audio engine on the fake device layer and a manual clock.
#include "media/audio/meet_engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "platform/audio_fake.hpp"
#include "tests/support/eventually.hpp"

using namespace meetaudio_webrtc;
using audiodev::Direction;
using audiodev::SampleFormat;
using namespace std::chrono_literals;

namespace {

// Polls in real time, because the engine works on its own threads even though its clock is manual.
template <class P>
bool eventually(P p, std::chrono::milliseconds limit = 15000ms) {
  return testsupport::eventually(p, limit, 1ms);
}

// Installs a fake device layer as the current one and hands the engine a manual clock, a fixed
// echo mode and a log that collects lines. Tests start an engine, feed its microphone stream and
// wait for frames, log lines or cell values to appear. Every engine started must go through
// release, so that TearDown can wait for its end before the layer is removed.
struct EngineFixture : ::testing::Test {
  std::shared_ptr<audiodev::FakeLayer> fake = std::make_shared<audiodev::FakeLayer>();
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  // Guards the lines, which the engine's threads append while the test reads them.
  std::mutex log_mutex;
  std::vector<std::string> lines;
  EngineEnv env;

  void SetUp() override {
    // Both microphones carry the same name but differ in id, rate and channels, so tests that need
    // the 44.1 kHz one pass its device record directly.
    fake->add(Direction::Input, "mic0", "Mikro", {48000, 1, SampleFormat::F32});
    fake->add(Direction::Input, "mic1", "Mikro", {44100, 2, SampleFormat::F32});
    fake->add(Direction::Output, "spk0", "Boxen", {48000, 2, SampleFormat::F32});
    fake->set_default(Direction::Input, "mic0");
    fake->set_default(Direction::Output, "spk0");
    audiodev::set_current(fake);
    env.clock = clock;
    // Mode 3 is brenvik, the built-in canceller; the engine stores it in swap code, as 2.
    env.echo_mode = [] { return uint8_t(3); };
    env.log = [this](const std::string& l) {
      std::lock_guard g(log_mutex);
      lines.push_back(l);
    };
  }
  void TearDown() override {
    // The engines still use the fake layer and the log callback, which points into this fixture,
    // so all of them must have ended before either goes away.
    for (auto& c : engines) ASSERT_TRUE(eventually([&] { return c->ended.load(); }));
    audiodev::set_current(nullptr);
  }
  // Releases the handle and keeps its cells until the engine has ended.
  void release(std::unique_ptr<MeetAudio>& a) {
    // The cells are saved first because resetting the handle gives up the test's only way to see
    // the ended flag.
    engines.push_back(a->cells);
    a.reset();
  }
  // Releases the engine when the case ends, also after a failed assertion.
  struct Release {
    EngineFixture* f;
    std::unique_ptr<MeetAudio>& a;
    ~Release() {
      // The handle is already null if the test released the engine itself.
      if (a) f->release(a);
    }
  };
  std::vector<std::shared_ptr<MeetCells>> engines;
  std::vector<std::string> log() {
    // Returns a copy, so callers can search it without holding the mutex.
    std::lock_guard g(log_mutex);
    return lines;
  }
  size_t count_lines(const std::string& text) {
    auto l = log();
    return size_t(std::count(l.begin(), l.end(), text));
  }
  // The index of the microphone stream of the engine (the last input stream built).
  size_t mic_stream() {
    // Searches from the newest stream down and skips dead ones, since a reopened microphone gets a
    // higher index. Without a live microphone stream the result is size_t(-1).
    for (size_t i = fake->stream_count(); i-- > 0;)
      if (fake->alive(i) && fake->device_of(i).rfind("mic", 0) == 0) return i;
    return size_t(-1);
  }
  bool mic_playing() { return mic_stream() != size_t(-1) && fake->playing(mic_stream()); }
  // Writes one value per frame, which fits the mono default microphone. At 48 kHz the tone is
  // about 458 Hz, and its phase restarts with each call.
  void feed(size_t frames, float amp = 0.5f) {
    std::vector<float> v(frames);
    for (size_t i = 0; i < frames; ++i) v[i] = amp * float(std::sin(0.06 * double(i)));
    fake->tick_input_of(mic_stream(), v);
  }
};

}  // namespace

TEST(MeetDsp, SwapCodeAndRequestedPaths) {
  EXPECT_EQ(swap_code(0), 0);
  EXPECT_EQ(swap_code(1), 1);
  EXPECT_EQ(swap_code(2), 3);
  EXPECT_EQ(swap_code(3), 2);
  // Swap code exchanges 2 and 3 and leaves 0 and 1 alone, so decoding must give back every mode.
  // Codes above 3 fall back to path 0.
  for (uint8_t m = 0; m < 4; ++m) EXPECT_EQ(requested_path(swap_code(m)), m);
  EXPECT_EQ(requested_path(4), 0);
  EXPECT_EQ(requested_path(255), 0);
  // Each pair straddles a threshold: the level steps up at 20, 40 and 70.
  uint32_t s[] = {19, 20, 39, 40, 69, 70, 100};
  uint8_t want[] = {0, 1, 1, 2, 2, 3, 3};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(meetaudio_dsp::suppression_level(s[i]), want[i]) << s[i];
}

TEST(MeetDsp, GainMovesSlowlyTowardsTargetAndSoftClipBends) {
  meetaudio_dsp::MicChain c;
  std::vector<float> quiet(480, 0.01f);
  meetaudio_dsp::automatic_gain(c, quiet, 0.9f);
  EXPECT_FLOAT_EQ(c.gain_db, 0.04f);  // up by at most 0.04 dB
  EXPECT_FLOAT_EQ(c.level, 0.01f);
  // The new gain already applies to the frame that raised it: 0.01 becomes about 0.010046.
  EXPECT_NEAR(quiet[0], 0.01f * std::pow(10.0f, 0.04f / 20), 1e-7);
  std::vector<float> loud(480, 0.9f);
  for (int i = 0; i < 3; ++i) meetaudio_dsp::automatic_gain(c, loud, 0.9f);
  EXPECT_LT(c.gain_db, 0.04f);
  float before = c.gain_db;
  std::vector<float> unvoiced(480, 0.5f);
  meetaudio_dsp::automatic_gain(c, unvoiced, 0.5f);  // p too low: gain stays
  EXPECT_EQ(c.gain_db, before);

  // Up to 0.8 samples pass unchanged; above it the excess is divided by 0.2 and bent by tanh. For
  // 0.9 that is tanh(0.5), giving about 0.892; for -1.5 it is tanh(3.5) with the sign kept, just
  // inside -1.
  std::vector<float> x{0.5f, 0.8f, 0.9f, -1.5f};
  meetaudio_dsp::soft_clip(x);
  EXPECT_EQ(x[0], 0.5f);
  EXPECT_EQ(x[1], 0.8f);
  EXPECT_NEAR(x[2], 0.8f + 0.2f * std::tanh(0.5f), 1e-6);
  EXPECT_NEAR(x[3], -(0.8f + 0.2f * std::tanh(3.5f)), 1e-6);
}

TEST_F(EngineFixture, StartNamesTheDevicesAndFailsWithoutThem) {
  // No speaker is called "fehlt", so the default output is used instead of failing.
  auto a = start(std::string("Mikro"), std::string("fehlt"), env);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->mic_name(), "Mikro");
  EXPECT_EQ((*a)->speaker_name(), "Boxen");
  EXPECT_EQ((*a)->cells->canceller_request.load(), 2);  // brenvik in swap code
  release(*a);
  // With no default output and no name given there is nothing left to fall back to.
  fake->set_default(Direction::Output, std::nullopt);
  auto b = start(std::nullopt, std::nullopt, env);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "kein Lautsprecher gefunden");
  fake->set_default(Direction::Input, std::nullopt);
  // The speaker is named and present here, so the missing microphone is the only possible cause of
  // the error.
  EXPECT_EQ(start(std::nullopt, std::string("Boxen"), env).error().text(), "kein Mikrofon gefunden");
}

TEST_F(EngineFixture, FramesOf960ZerosWhenMutedAndReportOnTheClock) {
  auto a = start(std::nullopt, std::nullopt, env);
  ASSERT_TRUE(a);
  // Declared after the handle and so destroyed before it, which lets it move the cells into the
  // fixture while the handle still exists.
  Release release_at_end{this, *a};
  auto& cells = *(*a)->cells;
  ASSERT_TRUE(eventually([&] { return mic_playing(); }));
  EXPECT_EQ(count_lines("meetaudio: microphone canceller brenvik (mode brenvik)\n"), 1u);
  // No speaker samples: after 120 ms the built-in path cancels against silence.
  feed(960 * 3);
  for (int i = 0; i < 2; ++i) {
    auto f = (*a)->frames->pop_for(3000ms);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size(), 960u);
  }
  EXPECT_GT(cells.mic_level.load(), 0u);
  cells.mute.store(true);
  // The third frame of the first feed may have been built before or after the mute was set, so its
  // content is not checked. Taking it out makes the next frame one that was certainly fed while
  // muted.
  auto last = (*a)->frames->pop_for(3000ms);
  ASSERT_TRUE(last);
  feed(960);
  auto muted = (*a)->frames->pop_for(3000ms);
  ASSERT_TRUE(muted);
  EXPECT_EQ(*muted, Frame(960, 0));
  EXPECT_EQ(cells.mic_level.load(), 0u);
  // The manual clock ran on while the engine waited; the next frame brings the report.
  clock->advance(31s);
  feed(960);
  ASSERT_TRUE((*a)->frames->pop_for(3000ms));
  // Only the start and end of the report are compared, because the number of zero blocks between
  // them depends on how the threads ran.
  ASSERT_TRUE(eventually([&] {
    for (auto& l : log())
      if (l.rfind("meetaudio: canceller brenvik (mode brenvik), echo delay None ms, drift 0 ppm, re-sync 0, zero blocks ",
                  0) == 0 &&
          l.find(", holes mic 0 / speaker 0\n") != std::string::npos)
        return true;
    return false;
  })) << testing::PrintToString(log());
}

TEST_F(EngineFixture, FrameSinkTakesFramesAndARefusingSinkIsDropped) {
  auto a = start(std::nullopt, std::nullopt, env);
  ASSERT_TRUE(a);
  Release release_at_end{this, *a};
  auto& cells = *(*a)->cells;
  // The sink below accepts the first frame and returns false for the second.
  std::atomic<int> taken{0};
  *cells.frame_sink.lock_anyway() = [&](Frame) { return ++taken < 2; };
  ASSERT_TRUE(eventually([&] { return mic_playing(); }));
  feed(960);
  ASSERT_TRUE(eventually([&] { return taken.load() >= 1; }));
  // An accepted frame must not be queued as well, or it would be delivered twice.
  EXPECT_EQ((*a)->frames->size(), 0u);
  feed(960);
  auto f = (*a)->frames->pop_for(3000ms);  // refused by the sink, so it went to the queue
  ASSERT_TRUE(f);
  EXPECT_FALSE(*cells.frame_sink.lock_anyway());
}

TEST_F(EngineFixture, ChangingTheEchoModeReopensOnceAndUnreadFramesStayBounded) {
  auto a = start(std::nullopt, std::nullopt, env);
  ASSERT_TRUE(a);
  Release release_at_end{this, *a};
  auto& cells = *(*a)->cells;
  ASSERT_TRUE(eventually([&] { return mic_playing(); }));
  // Kept to prove that the reopen built a new stream and closed this one.
  size_t first = mic_stream();
  cells.canceller_request.store(swap_code(2));
  ASSERT_TRUE(eventually([&] { return count_lines("meetaudio: microphone reopened, canceller webrtc (mode webrtc)\n") == 1; }))
      << testing::PrintToString(log());
  ASSERT_TRUE(eventually([&] { return mic_stream() != first && mic_stream() != size_t(-1); }));
  EXPECT_FALSE(fake->alive(first));
  // Nobody reads the frames: the queue keeps the newest 50.
  for (size_t i = 0; i < 60; ++i) {
    feed(960);
    // Waiting after each block lets the engine take it before the next one is fed; once 50 frames
    // are queued the bound stops growing.
    ASSERT_TRUE(eventually([&] { return (*a)->frames->size() >= std::min(i + 1, kMaxQueuedFrames); })) << i;
  }
  // Leaves real time for a surplus frame or a second reopen to show up before the counts are
  // checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ((*a)->frames->size(), kMaxQueuedFrames);
  EXPECT_EQ(count_lines("meetaudio: microphone reopened, canceller webrtc (mode webrtc)\n"), 1u);
  // The status holds the plain path number, 2 for webrtc, while the request cell held swap code 3.
  EXPECT_EQ(cells.status.lock_anyway()->canceller, 2);
}

TEST_F(EngineFixture, SystemPathFallbackOrderAndSetupTimeout) {
  auto sink = std::make_shared<audio::CaptureSink>();
  MicInputs in{sink, std::make_shared<std::atomic<uint32_t>>(0), std::make_shared<audio::ClockLog>(clock->now()),
               std::nullopt};
  audiodev::Device mic{"mic1", "Mikro", Direction::Input};
  // A capture body reports its setup result once: a text means failure, nullopt means it is
  // running. Both system paths fail here.
  env.apo_body = [](SysCaptureJob j) { j.report("AEC-Modul fehlt"); };
  env.dsp_body = [](SysCaptureJob j) { j.report("speex fehlt"); };
  // Requests 0 and 1 both try apo, then dsp, then end at the built-in path 3. The requested mode
  // is kept, and the fallback text lists the failures in the order they were tried.
  for (uint8_t r : {0, 1}) {
    auto c = open_microphone(r, *fake, mic, "Mikro", "Boxen", in, env);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->path, 3);
    EXPECT_EQ(c->mode, r);
    EXPECT_EQ(c->fallback, "apo: AEC-Modul fehlt; dsp: speex fehlt");
    EXPECT_NEAR(c->resampler->cutoff(), 0.97, 1e-12);  // 44.1 kHz device
    EXPECT_TRUE(c->stream);
  }
  env.dsp_body = [](SysCaptureJob j) {
    // A successful body has to keep running until it is told to stop, as a real capture would.
    j.report(std::nullopt);
    while (!j.stop->load()) std::this_thread::sleep_for(1ms);
  };
  auto dsp = open_microphone(1, *fake, mic, "Mikro", "Boxen", in, env);
  ASSERT_TRUE(dsp);
  EXPECT_EQ(dsp->path, 1);
  EXPECT_EQ(dsp->fallback, "apo: AEC-Modul fehlt");
  // The system capture delivers the samples itself, so no device stream is opened.
  EXPECT_FALSE(dsp->stream);
  dsp.value().system.reset();  // stops and joins

  // Shared ownership keeps the flag valid for a thread that spawn_system_capture has given up on.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  // This body never reports, which forces the setup timeout.
  env.apo_body = [stopped](SysCaptureJob j) {
    while (!j.stop->load()) std::this_thread::sleep_for(1ms);
    stopped->store(true);
  };
  auto before = clock->now();
  auto silent = spawn_system_capture(0, "Mikro", "Boxen", sink, env);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text(), "setup timed out");
  // The test does not advance the manual clock here, so the wait for the report must do it; the
  // five seconds pass without real waiting.
  EXPECT_GE(clock->now() - before, 5s);
  EXPECT_TRUE(eventually([&] { return stopped->load(); }));
  std::this_thread::sleep_for(5ms);  // the abandoned thread leaves its body
}

TEST_F(EngineFixture, FailedSystemCaptureFallsBackToBrenvikUntilTheRequestChanges) {
  env.echo_mode = [] { return uint8_t(0); };
  // Setup succeeds first and the error is set afterwards, so this covers a capture that breaks
  // while running rather than one that fails to open.
  env.apo_body = [](SysCaptureJob j) {
    j.report(std::nullopt);
    **j.error->lock() = "Quelle ausgesetzt";
    while (!j.stop->load()) std::this_thread::sleep_for(1ms);
  };
  auto a = start(std::nullopt, std::nullopt, env);
  ASSERT_TRUE(a);
  Release release_at_end{this, *a};
  ASSERT_TRUE(eventually([&] {
    return count_lines("meetaudio: microphone reopened, canceller brenvik (mode auto, fallback: windows-apo stopped: "
                       "Quelle ausgesetzt)\n") == 1;
  })) << testing::PrintToString(log());
  // Gives a retry time to happen. The two lines expected are the one from the first opening and
  // the one from the reopen.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(log().size(), 2u);  // the failed path is not retried
}

TEST(ReferenceAlign, TrimsOnSyncAndOverflowWaitsThenCancelsAgainstSilence) {
  ReferenceAlign a;
  audio::SampleRing q;
  std::vector<float> ref;
  base::ManualClock clock;
  // Each sample holds its own index, so the front of the block shows how many were dropped: 1000 -
  // 480 = 520. This first sync is not counted as a resync.
  for (int i = 0; i < 1000; ++i) q.push_back(float(i));
  ASSERT_TRUE(reference_block(a, q, clock.now(), ref));
  EXPECT_TRUE(a.synced);
  EXPECT_EQ(ref.front(), 520.0f);  // the newest 480 of 1000
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(a.resyncs, 0u);

  // 14400 samples, 300 ms at 48 kHz, is the largest backlog left alone; one more, as in the next
  // step, trims to the newest 480 and counts a resync.
  q.assign(14400, 1.0f);
  ASSERT_TRUE(reference_block(a, q, clock.now(), ref));
  EXPECT_EQ(q.size(), 14400u - 480);  // synced: no trimming
  q.assign(14401, 2.0f);
  ASSERT_TRUE(reference_block(a, q, clock.now(), ref));
  EXPECT_EQ(a.resyncs, 1u);
  EXPECT_TRUE(q.empty());

  // No speaker samples: wait up to 119 ms, then zero blocks until 480 are queued again.
  EXPECT_FALSE(reference_block(a, q, clock.now(), ref));
  clock.advance(std::chrono::milliseconds(119));
  EXPECT_FALSE(reference_block(a, q, clock.now(), ref));
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(reference_block(a, q, clock.now(), ref));
  EXPECT_EQ(ref, std::vector<float>(480, 0.0f));
  EXPECT_TRUE(a.zero_mode);
  // One sample short of a block, so silence is used again and the 479 stay queued. The 480th ends
  // zero mode, and a block of nothing but 3.0 shows that none of them were consumed.
  q.assign(479, 3.0f);
  ASSERT_TRUE(reference_block(a, q, clock.now(), ref));
  EXPECT_EQ(a.zero_blocks, 2u);
  q.push_back(3.0f);
  ASSERT_TRUE(reference_block(a, q, clock.now(), ref));
  EXPECT_FALSE(a.zero_mode);
  EXPECT_EQ(ref, std::vector<float>(480, 3.0f));
}
