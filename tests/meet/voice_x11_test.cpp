// What a person hears in a meeting: `ondara --meetton` sends its 440 Hz tone through
// od-relay's media side to an `ondara` meeting window, whose speaker (a null sink of a
// private PulseAudio) is recorded with parec. After its first second the tone must
// arrive as one tone in 10 ms windows, on a clean path and on one that holds every
// datagram 40-80 ms at random in both directions (and so reorders them).
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "meet/rtc/send.hpp"
#include "tests/meet/tone_windows.hpp"
#include "tests/meet/voice_meeting.hpp"

namespace {

using namespace std::chrono_literals;
using namespace voicemeet;

class MeetVoice : public VoiceMeeting {
 protected:
  // A sends the tone from the command line; B joins in its meeting window and its
  // speaker is recorded until `seconds` of tone have been heard.
  std::vector<int16_t> hear_tone(double seconds) {
    rtctest::MeetHome ha(true);
    std::string id, pass;
    auto a = creator(ha, "--meetton", id, pass);
    EXPECT_TRUE(a) << "A did not create its meeting";
    if (!a) return {};
    Display* dpy = XOpenDisplay(std::getenv("DISPLAY"));
    EXPECT_NE(dpy, nullptr);
    if (!dpy) return {};
    std::vector<int16_t> heard;
    {
      meetx11::Driver x(dpy);
      Ondara b(dir / "bert", relay_ws(), {}, window_env(pulse, std::getenv("DISPLAY")));
      const bool joined = join(x, b, id, pass) != 0;
      EXPECT_TRUE(joined) << "B did not join the meeting" << why(b);
      if (joined) {
        Recorder rec(pulse, dir / "heard.raw");
        auto enough = [&] {
          heard = rec.samples();
          auto at = tonecheck::onset(heard);
          return at && heard.size() >= *at + size_t(seconds * 48000);
        };
        EXPECT_TRUE(wait_for(enough, std::chrono::milliseconds(int64_t(seconds * 1000) + 25000)))
            << "B's speaker did not play " << seconds << " s of tone (recorded " << heard.size() / 48 << " ms)" << why(b);
      }
    }
    XCloseDisplay(dpy);
    return heard;
  }

  // The tone after its first second, `seconds` long, against the disturbed-window budget
  // and the most windows under -20 dB of the tone's level.
  void check(const std::vector<int16_t>& heard, double seconds, double budget, size_t quiet, const char* what) {
    auto at = tonecheck::onset(heard);
    ASSERT_TRUE(at) << "no tone at B's speaker";
    const size_t windows = size_t((seconds - 1) * 100);
    auto r = tonecheck::analyse(heard, *at + 48000, windows);
    std::printf("%s: %s\n", what, r.text().c_str());
    RecordProperty(what, r.text());
    ASSERT_GE(r.windows, windows * 95 / 100);
    EXPECT_LE(r.quiet, quiet) << r.text();
    EXPECT_LE(double(r.bad()), budget * double(r.windows)) << r.text();
  }
};

TEST(ToneWindows, FindsEveryKindOfBreakInASteadyTone) {
  float phase = 0;
  std::vector<int16_t> tone;
  for (int i = 0; i < 300; ++i) {
    auto f = meetrtc::test_tone_frame(phase);
    tone.insert(tone.end(), f.begin(), f.end());
  }
  EXPECT_EQ(tonecheck::onset(std::vector<int16_t>(4800, 0)), std::nullopt);
  auto clean = tonecheck::analyse(tone, 0, 500);
  EXPECT_EQ(clean.windows, 500u);
  EXPECT_EQ(clean.bad(), 0u) << clean.text();
  EXPECT_NEAR(clean.level, 12000, 300);

  auto spoilt = [&](auto&& spoil) {
    std::vector<int16_t> s = tone;
    spoil(s);
    return tonecheck::analyse(s, 0, 500);
  };
  const size_t at = 200 * tonecheck::kWindow + 123;
  auto dropped = spoilt([&](auto& s) { s.erase(s.begin() + long(at), s.begin() + long(at + 480)); });
  auto repeated = spoilt([&](auto& s) {
    std::vector<int16_t> again(s.begin() + long(at), s.begin() + long(at + 960));
    s.insert(s.begin() + long(at + 960), again.begin(), again.end());
  });
  auto gap = spoilt([&](auto& s) { s.insert(s.begin() + long(at), 960, int16_t(0)); });
  auto quieter = spoilt([&](auto& s) {
    for (size_t i = at; i < at + 960; ++i) s[i] = int16_t(s[i] / 20);
  });
  for (auto* r : {&dropped, &repeated, &gap}) {
    EXPECT_GE(r->bad(), 1u) << r->text();
    EXPECT_LE(r->bad(), 4u) << r->text();
  }
  EXPECT_GE(gap.quiet, 1u);
  EXPECT_EQ(dropped.quiet, 0u);
  EXPECT_GE(quieter.quiet, 1u) << quieter.text();
  EXPECT_LT(quieter.quietest_db, -20);
}

TEST_F(MeetVoice, ASteadyToneArrivesAsOneToneOnACleanPath) {
  ASSERT_NO_FATAL_FAILURE(open_path(0us, 0us));
  auto heard = hear_tone(20);
  ASSERT_FALSE(HasFailure());
  check(heard, 20, 0.005, 0, "clean");
}

TEST_F(MeetVoice, ASteadyToneArrivesAsOneToneWithDelaysOf40To80Ms) {
  ASSERT_NO_FATAL_FAILURE(open_path(40ms, 80ms));
  auto heard = hear_tone(20);
  ASSERT_FALSE(HasFailure());
  EXPECT_GT(udp->overtaken(), 100u) << "the path reordered too little to show anything";
  // Concealed frames count against the budget; none may fade under -20 dB.
  check(heard, 20, 0.005, 0, "delayed 40-80 ms");
}

// The participant P speaks (a tone played into its microphone); the host mutes it or it
// mutes itself, in every order; once P unmutes itself the listener L hears it again, and
// while P is muted L hears nothing of it.
TEST_F(MeetVoice, AfterAnyMutingTheOwnUnmuteIsHeardAgain) {
  ASSERT_NO_FATAL_FAILURE(open_path(0us, 0us));
  MuteRoom r;
  ASSERT_NO_FATAL_FAILURE(open_mute_room(r));
  struct Step {
    Who who;
    bool mute;
  };
  struct Row {
    const char* what;
    std::vector<Step> steps;
  } rows[] = {
      {"host mutes, participant unmutes", {{Who::Host, true}, {Who::Self, false}}},
      {"participant mutes and unmutes", {{Who::Self, true}, {Who::Self, false}}},
      {"participant mutes, host mutes, participant unmutes", {{Who::Self, true}, {Who::Host, true}, {Who::Self, false}}},
      {"host mutes twice, participant unmutes", {{Who::Host, true}, {Who::Host, true}, {Who::Self, false}}},
      {"host mutes, participant unmutes, host mutes again, participant unmutes",
       {{Who::Host, true}, {Who::Self, false}, {Who::Host, true}, {Who::Self, false}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (const Step& st : row.steps) {
      const size_t at = mute_step(r, st.who);
      ASSERT_FALSE(HasFatalFailure());
      if (st.mute) {
        // Muted: after a moment to take effect, a second without P.
        std::this_thread::sleep_for(2500ms);
        auto s = r.rec->samples();
        EXPECT_FALSE(tone_from(s, at + 48000 * 3 / 2, s.size()))
            << (st.who == Who::Host ? "host" : "own") << " mute not silent";
      } else {
        // The fault this catches is an unmute that is never heard; how soon it is heard
        // is the unmute benchmark's figure (bench/meet/unmute_bench.cpp).
        ASSERT_TRUE(heard_from(r, at, false)) << "P not heard again after its unmute" << why(*r.p);
        std::this_thread::sleep_for(1500ms);
      }
    }
  }
}

}  // namespace
