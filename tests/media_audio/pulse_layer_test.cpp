// The PulseAudio device layer against the private daemon of the test environment.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "media/audio/device_lists.hpp"
#include "media/audio/meet_engine.hpp"
#include "platform/audio_device.hpp"
#include "tests/support/env.hpp"
#include "tests/support/pulse_fixture.hpp"

using audiodev::Direction;
using audiodev::SampleFormat;
using namespace std::chrono_literals;

namespace {

// Shared ground for the device tests. The layer is fetched again for each test, and the two
// helpers turn a PulseAudio name into a device and poll for results that arrive through stream
// callbacks.
class PulseLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    // FAIL() returns from SetUp as a fatal failure, so the test body does not run and never sees a
    // null layer.
    if (auto why = testsupport::pulse_missing()) FAIL() << *why;
    audiodev::set_current(nullptr);
    layer = audiodev::current();
  }
  // Matches on the id, which is the PulseAudio sink or source name, because descriptions can
  // repeat. A failed listing and an absent device both give nullopt, so callers cannot tell them
  // apart.
  std::optional<audiodev::Device> find(Direction d, const std::string& id) {
    auto devs = layer->devices(d);
    if (!devs) return std::nullopt;
    for (auto& x : *devs)
      if (x.id == id) return x;
    return std::nullopt;
  }
  // Polls every 10 ms and tries the condition at least once, even with a zero limit. Callers must
  // not hold a mutex that the condition locks, since std::mutex is not recursive.
  template <class P>
  static bool wait_for(P p, std::chrono::milliseconds limit = 15000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!p()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  std::shared_ptr<audiodev::Layer> layer;
};

}  // namespace

TEST_F(PulseLayer, ListsDescriptionsWithMonitorsAndDuplicates) {
  auto a = testsupport::null_sink("od_t_dup1", "Zimmer Lautsprecher");
  auto b = testsupport::null_sink("od_t_dup2", "Zimmer Lautsprecher");
  auto c = testsupport::null_sink("od_t_lower", "alpha");
  ASSERT_TRUE(a.index && b.index && c.index);
  auto outs = audio::output_device_names();
  // The two lists treat equal descriptions differently: output_device_names() folds both sinks
  // into one entry, while device_names() keeps one entry per device, monitors included.
  auto count = std::count(outs.begin(), outs.end(), "Zimmer Lautsprecher");
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(std::is_sorted(outs.begin(), outs.end()));
  auto [in, out] = audio::device_names();
  EXPECT_EQ(std::count(out.begin(), out.end(), "Zimmer Lautsprecher"), 2);
  EXPECT_EQ(std::count(in.begin(), in.end(), "Monitor of Zimmer Lautsprecher"), 2);
  // Upper case before lower case.
  auto z = std::find(outs.begin(), outs.end(), "Zimmer Lautsprecher");
  // The order is by character code: 'Z' is 90 and 'a' is 97, so "Zimmer" comes before "alpha".
  auto l = std::find(outs.begin(), outs.end(), "alpha");
  EXPECT_LT(z, l);
}

TEST_F(PulseLayer, DefaultConfigNamesTheDeviceFormat) {
  auto s = testsupport::null_sink("od_t_s32", "S32 Sink", {"format=s32le", "rate=44100", "channels=2"});
  ASSERT_TRUE(s.index);
  auto dev = find(Direction::Output, "od_t_s32");
  ASSERT_TRUE(dev);
  auto cfg = layer->default_config(*dev);
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->format, SampleFormat::I32);
  EXPECT_EQ(cfg->rate, 44100u);
  EXPECT_EQ(cfg->channels, 2);
  EXPECT_EQ(audiodev::format_name(cfg->format), "I32");
}

TEST_F(PulseLayer, PlayedToneArrivesAtTheMonitorWithSmallFragments) {
  auto s = testsupport::null_sink("od_t_loop", "Loop Sink", {"format=float32le", "rate=48000", "channels=1"});
  ASSERT_TRUE(s.index);
  auto sink = find(Direction::Output, "od_t_loop");
  auto mon = find(Direction::Input, "od_t_loop.monitor");
  ASSERT_TRUE(sink && mon);
  audiodev::StreamConfig cfg{48000, 1, SampleFormat::F32};
  std::atomic<uint64_t> written{0};
  double phase = 0;
  auto out = layer->build_output(
      *sink, cfg,
      [&](std::span<std::byte> data, const audiodev::StreamTime& t) {
        EXPECT_GT(t.io, 0);
        auto* f = reinterpret_cast<float*>(data.data());
        // The phase carries over between callbacks, so the sine has no jump at chunk borders. One
        // period is 48000 / 440, about 109 samples, and the amplitude of 0.5 clears the 0.4 peak
        // awaited below.
        for (size_t i = 0; i < data.size() / 4; ++i, phase += 2 * M_PI * 440 / 48000) f[i] = float(0.5 * std::sin(phase));
        written += data.size() / 4;
      },
      [](const audiodev::StreamError&) {});
  ASSERT_TRUE(out) << out.error().text();
  // Declared before the input stream, so the mutex and the buffers its callback refers to are
  // destroyed after that stream.
  std::mutex m;
  std::vector<float> got;
  size_t max_chunk = 0;
  auto in = layer->build_input(
      *mon, cfg,
      [&](std::span<const std::byte> data, const audiodev::StreamTime&) {
        std::lock_guard l(m);
        auto* f = reinterpret_cast<const float*>(data.data());
        got.insert(got.end(), f, f + data.size() / 4);
        max_chunk = std::max(max_chunk, data.size() / 4);
      },
      [](const audiodev::StreamError&) {});
  ASSERT_TRUE(in) << in.error().text();
  ASSERT_TRUE((*out)->play());
  ASSERT_TRUE((*in)->play());
  // Both conditions matter: 9600 samples are 200 ms of capture, which could still be all silence,
  // and the peak shows that the tone itself came through.
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard l(m);
    float peak = 0;
    for (float v : got) peak = std::max(peak, std::fabs(v));
    return got.size() > 9600 && peak > 0.4f;
  }));
  // The input stream is still running here, so max_chunk is read under the lock.
  std::lock_guard l(m);
  // 4800 mono samples at 48000 Hz are 100 ms.
  EXPECT_LE(max_chunk, 4800u);  // far from PulseAudio's two-second default
}

TEST_F(PulseLayer, UnloadedSinkGivesNoLongerAvailable) {
  auto s = testsupport::null_sink("od_t_gone", "Gone Sink");
  ASSERT_TRUE(s.index);
  auto sink = find(Direction::Output, "od_t_gone");
  ASSERT_TRUE(sink);
  std::mutex m;
  std::vector<std::string> errors;
  auto out = layer->build_output(
      *sink, {48000, 2, SampleFormat::I16}, [](std::span<std::byte>, const audiodev::StreamTime&) {},
      [&](const audiodev::StreamError& e) {
        std::lock_guard l(m);
        errors.push_back(e.text());
      });
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_TRUE((*out)->play());
  std::this_thread::sleep_for(100ms);
  // The sink is removed under a playing stream, so the loss has to arrive through the error
  // callback rather than as a failed call.
  s.unload();
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard l(m);
    return !errors.empty();
  }));
  std::lock_guard l(m);
  // Only the first error is compared; further ones may follow.
  EXPECT_EQ(errors.front(), "The requested device is no longer available. For example, it has been unplugged.");
}

TEST_F(PulseLayer, UnsupportedFormatFailsToBuild) {
  auto dev = layer->default_device(Direction::Output);
  // Two checks: the query succeeded, and it returned a device.
  ASSERT_TRUE(dev && *dev);
  // Empty callbacks will do because the build has to fail before any stream exists.
  auto out = layer->build_output(**dev, {48000, 1, SampleFormat::U16}, {}, {});
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().text().find("U16"), std::string::npos);
}

TEST_F(PulseLayer, AServerThatNeverAnswersFailsEveryCallWithinItsBoundAndTheRealOneWorksAfter) {
  // The directory sits outside the inner block, so it outlives the server that uses it.
  testsupport::TempDir dir{"od-hung-pulse"};
  {
    testsupport::HungPulseServer hung(dir.path);
    ASSERT_EQ(hung.why, "");
    // Built by hand, since no listing can succeed while the server is silent.
    const audiodev::Device fake{"od_nowhere", std::string("Nowhere"), Direction::Output};
    // Generic because each call returns a different result type. An ASSERT in here leaves only the
    // lambda, so the remaining calls are still checked.
    auto fails = [](const auto& r, const char* what) {
      ASSERT_FALSE(r) << what;
      EXPECT_EQ(r.error().text(), "PulseAudio connect failed: no answer from the sound server within 5 s") << what;
    };
    const auto first = std::chrono::steady_clock::now();
    fails(layer->devices(Direction::Input), "devices");
    // Not asked again right away: every later call fails at once with the same error.
    const auto asked = std::chrono::steady_clock::now();
    fails(layer->default_device(Direction::Output), "default device");
    fails(layer->default_config(fake), "default config");
    fails(layer->build_output(fake, {48000, 1, SampleFormat::F32}, {}, {}), "output stream");
    auto [inputs, outputs] = audio::device_names();
    EXPECT_TRUE(inputs.empty());
    EXPECT_TRUE(outputs.empty());
    auto engine = meetaudio_webrtc::start(std::nullopt, std::nullopt);
    EXPECT_FALSE(engine);
    // The first call must really have waited, with a second of tolerance below the nominal 5 s.
    // All later calls together get under 4 s, so a single renewed 5 s wait would break the limit.
    EXPECT_GE(asked - first, std::chrono::seconds(4));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(4)) << "a later call waited again";
  }
  // The same layer object is used once the hung server is gone, so the remembered failure must not
  // outlast it.
  auto devs = layer->devices(Direction::Output);
  ASSERT_TRUE(devs) << devs.error().text();
  EXPECT_FALSE(devs->empty());
}
