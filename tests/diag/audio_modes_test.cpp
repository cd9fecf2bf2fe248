// The audio modes as the real program, on the private PulseAudio of the tests.
#include <gtest/gtest.h>

#include <regex>

#include "tests/diag/ondara_run.hpp"
#include "tests/support/pulse_fixture.hpp"

namespace {

using namespace diagtest;

TEST(AudioModes, DevicesAreListedAndTheVoiceLoopComesBack) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "no private PulseAudio (run under scripts/test-env.sh)";
  ondara_child::Home home;
  Ran dev = run(home, {"--audiodev"}, std::nullopt, "ws://127.0.0.1:9/vn/ws", 60s, "dev");
  ASSERT_EQ(dev.code, 0) << dev.err;
  // Two null sinks: two outputs, and their monitors among the inputs.
  EXPECT_TRUE(std::regex_match(dev.out, std::regex("Eingaenge:\n(  .+\n){2,}Ausgaenge:\n(  .+\n){2,}"))) << dev.out;

  Ran loop = run(home, {"--audioloop", "2"}, std::nullopt, "ws://127.0.0.1:9/vn/ws", 60s, "loop");
  EXPECT_EQ(loop.code, 0) << loop.out << loop.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(loop.out, m, std::regex(R"(audioloop: ([0-9]+) Pakete gesendet, ([0-9]+) empfangen)")))
      << loop.out;
  // The 2 s count from the microphone's first packet: an idle null sink delivers its first
  // block up to 2 s late, which left 0-15 of the 100 20-ms packets in a window counted from
  // the start. At least half of them, whatever the machine's load.
  EXPECT_GE(std::stoul(m[1]), 50u) << loop.out;
  EXPECT_EQ(m[1], m[2]);
  EXPECT_TRUE(loop.out.ends_with("audioloop: ok\n")) << loop.out;
}

TEST(AudioModes, WithoutASoundServerTheLoopFailsAndBadSecondsAreRefused) {
  ondara_child::Home home;
  // The child takes PULSE_SERVER from this process: point it at nothing.
  std::string saved = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
  setenv("PULSE_SERVER", ("unix:" + (home.dir / "no-pulse").string()).c_str(), 1);
  Ran loop = run(home, {"--audioloop", "1"}, std::nullopt, "ws://127.0.0.1:9/vn/ws", 60s, "loop");
  Ran dev = run(home, {"--audiodev"}, std::nullopt, "ws://127.0.0.1:9/vn/ws", 60s, "dev");
  if (saved.empty()) unsetenv("PULSE_SERVER");
  else setenv("PULSE_SERVER", saved.c_str(), 1);
  EXPECT_EQ(loop.code, 1) << loop.out;
  EXPECT_TRUE(loop.out.ends_with("audioloop: FEHLER\n")) << loop.out;
  EXPECT_EQ(dev.code, 1) << "the listing did not work";
  EXPECT_EQ(dev.out, "");
  EXPECT_TRUE(dev.err.starts_with("--audiodev: Eingaenge nicht lesbar: PulseAudio connect failed: ")) << dev.err;

  for (const char* bad : {"0", "abc", "601", "-3"}) {
    Ran r = run(home, {"--audioloop", bad}, std::nullopt, "ws://127.0.0.1:9/vn/ws", 30s, "bad");
    EXPECT_EQ(r.code, 1) << bad;
    EXPECT_EQ(r.err, "--audioloop [SEKUNDEN 1-600]\n") << bad;
  }
}

TEST(AudioModes, ASoundServerThatNeverAnswersCostsTheModesTheirBoundNotTheirEnd) {
  ondara_child::Home home;
  std::optional<Ran> loop, dev;
  {
    testsupport::HungPulseServer hung(home.dir);
    ASSERT_EQ(hung.why, "");
    loop = run(home, {"--audioloop", "1"}, std::nullopt, "ws://127.0.0.1:9/vn/ws", 90s, "loop");
    // Its bound is one 5-s wait: well before 20 s, where the run would be stopped.
    dev = run(home, {"--audiodev"}, std::nullopt, "ws://127.0.0.1:9/vn/ws", 20s, "dev");
  }
  EXPECT_EQ(loop->code, 1) << loop->out << loop->err;
  EXPECT_TRUE(loop->out.ends_with("audioloop: FEHLER\n")) << loop->out;
  // The step that failed, once: the outputs are not asked after the inputs went unanswered.
  EXPECT_EQ(dev->code, 1) << dev->out << dev->err;
  EXPECT_EQ(dev->out, "");
  EXPECT_EQ(dev->err,
            "--audiodev: Eingaenge nicht lesbar: PulseAudio connect failed: no answer from the sound server within 5 s\n");
}

}  // namespace
