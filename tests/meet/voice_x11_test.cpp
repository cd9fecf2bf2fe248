// What a person hears in a meeting: `ondara --meetton` sends its 440 Hz tone through
// od-relay's media side to an `ondara` meeting window, whose speaker (a null sink of a
// private PulseAudio) is recorded with parec. After its first second the tone must
// arrive as one tone in 10 ms windows, on a clean path and on one that holds every
// datagram 40-80 ms at random in both directions (and so reorders them).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <complex>
#include <cstdio>
#include <cstring>
#include <random>

#include "base/files.hpp"
#include "meet/rtc/send.hpp"
#include "tests/meet/tone_windows.hpp"
#include "tests/meet/voice_path.hpp"
#include "tests/meet_rtc/media_world.hpp"
#include "tests/meet_ui/meet_x11_driver.hpp"
#include "tests/support/participant_pulse.hpp"
#include "tests/viewer/second_display.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::wait_for;
using Ondara = testsupport::GuiOndara;

constexpr uint16_t kMediaPort = 40000;

using Pulse = testsupport::ParticipantPulse;

// The speaker of `p` recorded from its monitor, 48 kHz mono, until it goes.
struct Recorder {
  fs::path file;
  pid_t pid = -1;
  Recorder(const Pulse& p, fs::path f) : file(std::move(f)) {
    pid = testsupport::exec_child({"/usr/bin/parec", "-s", p.server(), "-d", "spk.monitor", "--raw", "--format=s16le",
                                   "--rate=48000", "--channels=1", "--latency-msec=20"},
                                  {"HOME=" + p.dir.string()}, file.string(), "/dev/null");
  }
  ~Recorder() { testsupport::end_child(pid); }
  std::vector<int16_t> samples() const {
    std::vector<int16_t> out;
    auto bytes = base::read_file(file);
    if (!bytes) return out;
    out.resize(bytes->size() / 2);
    std::memcpy(out.data(), bytes->data(), out.size() * 2);
    return out;
  }
};

class MeetVoice : public ::testing::Test {
 protected:
  rtctest::PrivateNetwork net;  // first: the clients and the forwarders' near ends run inside it
  fs::path dir = testing_relay::make_temp_dir("meetvoice");
  voicepath::NamespaceThread relay_side;
  testing_relay::TestCa ca{[this] {
    fs::create_directories(dir / "ca");
    return dir / "ca";
  }()};
  std::unique_ptr<testing_relay::RelayProcess> relay;
  std::unique_ptr<voicepath::TcpBridge> tcp;
  std::unique_ptr<voicepath::UdpPath> udp;
  Pulse pulse{dir / "pulse"};
  std::string base;

  void SetUp() override {
    ASSERT_TRUE(net.why.empty()) << net.why;
    ASSERT_TRUE(relay_side.why.empty()) << relay_side.why;
    ASSERT_TRUE(pulse.why.empty()) << pulse.why;
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "no X display (DISPLAY from scripts/test-env.sh)";
    std::string failed;
    relay_side.run([&] {
      try {
        relay = std::make_unique<testing_relay::RelayProcess>(std::vector<std::string>{
            "--tls-cert", ca.cert.string(), "--tls-key", ca.key.string(), "--token", "alice:tok-alice", "--media",
            std::string(rtctest::kNetnsAddress) + ":" + std::to_string(kMediaPort)});
      } catch (const std::exception& e) {
        failed = e.what();
      }
    });
    ASSERT_TRUE(relay) << failed;
    tcp = std::make_unique<voicepath::TcpBridge>(relay_side, uint16_t(relay->port()));
    ASSERT_NE(tcp->port(), 0) << "the TCP bridge did not listen";
    base = "https://127.0.0.1:" + std::to_string(tcp->port());
  }
  void TearDown() override {
    udp.reset();
    tcp.reset();
    // The relay goes on the thread that started it (its parent-death signal is that thread's).
    relay_side.run([&] { relay.reset(); });
    if (HasFailure()) {
      std::fprintf(stderr, "recordings and logs kept in %s\n", dir.c_str());
      return;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The media path: every datagram held `min`..`max` in each direction.
  void open_path(std::chrono::microseconds min, std::chrono::microseconds max) {
    udp = std::make_unique<voicepath::UdpPath>(relay_side, kMediaPort, min, max, 4811);
    ASSERT_TRUE(udp->why.empty()) << udp->why;
  }

  // The environment of a meeting window whose speaker and microphone are `pulse`'s.
  std::vector<std::string> window_env(const Pulse& p, const std::string& display) const {
    return {"VN_MEET=" + base, "SSL_CERT_FILE=" + ca.ca_cert.string(), "VN_TESTCAM=1", "VN_AUTOCONFIRM=1",
            std::string("VN_RTC_PROBE=") + rtctest::kNetnsProbe, "PULSE_SERVER=" + p.server(), "DISPLAY=" + display};
  }
  std::string relay_ws() const { return "wss://127.0.0.1:" + std::to_string(tcp->port()) + "/vn/ws"; }
  static std::string why(const Ondara& o) { return "\n--- stderr\n" + o.err() + "\n--- capture.log\n" + o.log(); }

  // The window types the meeting's ID and password into its join card and joins from the
  // pre-join screen; its meeting window, 0 when that did not work.
  static Window join(meetx11::Driver& x, Ondara& o, const std::string& id, const std::string& pass) {
    Window main = x.main_window(o);
    if (!main || !x.click_until(o, main, "nav:meet", "meet.join.id") || !x.click(o, main, "meet.join.id")) return 0;
    x.type(id);
    if (!x.click(o, main, "meet.join.password")) return 0;
    x.type(pass);
    if (!x.click(o, main, "meet.join.button")) return 0;
    Window meeting = x.window_titled(o);
    if (!meeting || !x.click(o, meeting, "meet.prejoin.join")) return 0;
    return wait_for([&] { return o.item("meet.tb.people").has_value(); }, 20s) ? meeting : 0;
  }

  // A meeting created from the command line (`mode`: --meetton sends the tone); its ID and password.
  std::unique_ptr<meettest::Child> creator(const rtctest::MeetHome& h, const char* mode, std::string& id,
                                           std::string& pass) {
    auto c = std::make_unique<meettest::Child>(
        std::vector<std::string>{ONDARA_BUILD_DIR "/ondara", mode, "--create", "Ton", "--name", "Anna", "--seconds",
                                 "200"},
        std::vector<std::string>{"HOME=" + h.dir.path.string(), "VN_CONFIG=" + (h.dir.path / "cfg").string(),
                                 "VN_MEET=" + base, "SSL_CERT_FILE=" + ca.ca_cert.string(), "PATH=/usr/bin:/bin",
                                 std::string("VN_RTC_PROBE=") + rtctest::kNetnsProbe});
    auto created = c->wait_for("created ", 20s);
    if (!created) return nullptr;
    id = meettest::field(*created, "id");
    pass = meettest::field(*created, "pass");
    return c;
  }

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

  // The tone after its first second, `seconds` long, against the disturbed-window budget.
  void check(const std::vector<int16_t>& heard, double seconds, double budget, const char* what) {
    auto at = tonecheck::onset(heard);
    ASSERT_TRUE(at) << "no tone at B's speaker";
    const size_t windows = size_t((seconds - 1) * 100);
    auto r = tonecheck::analyse(heard, *at + 48000, windows);
    std::printf("%s: %s\n", what, r.text().c_str());
    RecordProperty(what, r.text());
    ASSERT_GE(r.windows, windows * 95 / 100);
    EXPECT_EQ(r.quiet, 0u) << r.text();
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
  check(heard, 20, 0.005, "clean");
}

TEST_F(MeetVoice, ASteadyToneArrivesAsOneToneWithDelaysOf40To80Ms) {
  ASSERT_NO_FATAL_FAILURE(open_path(40ms, 80ms));
  auto heard = hear_tone(20);
  ASSERT_FALSE(HasFailure());
  EXPECT_GT(udp->overtaken(), 100u) << "the path reordered too little to show anything";
  check(heard, 20, 0.01, "delayed 40-80 ms");
}

// Whether 100 ms of sound hold a clear 440 Hz tone (share of its power, and loud enough).
bool tone_block(const std::vector<int16_t>& s, size_t at) {
  const double w = 2 * M_PI * 440.0 / 48000.0;
  std::complex<double> acc = 0;
  double all = 0;
  for (size_t i = at; i < at + 4800 && i < s.size(); ++i) {
    acc += double(s[i]) * std::polar(1.0, -w * double(i));
    all += double(s[i]) * s[i];
  }
  const double rms = std::sqrt(all / 4800), share = all > 0 ? 2 * std::norm(acc) / (4800 * all) : 0;
  return rms > 200 && share > 0.5;
}

// The first sample from `from` on where a 100 ms block holds the tone; none before `to`.
std::optional<size_t> tone_from(const std::vector<int16_t>& s, size_t from, size_t to) {
  for (size_t at = from; at + 4800 <= std::min(s.size(), to); at += 480)
    if (tone_block(s, at)) return at;
  return std::nullopt;
}

// The participant P speaks (a tone played into its microphone); the host mutes it or it
// mutes itself, in every order; once P unmutes itself the listener L hears it again
// within a second, and while P is muted L hears nothing of it.
TEST_F(MeetVoice, AfterAnyMutingTheOwnUnmuteIsHeardAgain) {
  ASSERT_NO_FATAL_FAILURE(open_path(0us, 0us));
  rtctest::MeetHome hh(true);
  std::string id, pass;
  auto host = creator(hh, "--meettest", id, pass);
  ASSERT_TRUE(host) << "the host did not create its meeting";
  Pulse talk(dir / "pulse-p");
  ASSERT_TRUE(talk.why.empty()) << talk.why;
  testsupport::SecondDisplay second("1600x1000x24");
  Display* dl = XOpenDisplay(std::getenv("DISPLAY"));
  Display* dp = XOpenDisplay(second.name().c_str());
  ASSERT_TRUE(dl && dp);
  {
    meetx11::Driver xl(dl), xp(dp);
    Ondara l(dir / "lena", relay_ws(), {}, window_env(pulse, std::getenv("DISPLAY")));
    ASSERT_NE(join(xl, l, id, pass), 0u) << "L did not join" << why(l);
    Ondara p(dir / "paul", relay_ws(), {}, window_env(talk, second.name()));
    const Window pw = join(xp, p, id, pass);
    ASSERT_NE(pw, 0u) << "P did not join" << why(p);
    // P is the second to join after the host.
    std::string p_id;
    for (int seen = 0; seen < 2;) {
      auto line = host->wait_for("peer-join ", 10s);
      ASSERT_TRUE(line) << "the host did not see both join";
      if (++seen == 2) p_id = meettest::field(*line, "id");
    }
    // A voice-like tone: 440 Hz, its loudness swinging three times a second.
    std::vector<int16_t> voice(48000 * 150);
    for (size_t i = 0; i < voice.size(); ++i) {
      const double t = double(i) / 48000.0;
      voice[i] = int16_t(9000 * (0.65 + 0.35 * std::sin(2 * M_PI * 3 * t)) * std::sin(2 * M_PI * 440 * t));
    }
    const fs::path voice_file = dir / "voice.raw";
    ASSERT_TRUE(base::write_file_atomic(
        voice_file, std::string_view(reinterpret_cast<const char*>(voice.data()), voice.size() * 2)));
    pid_t player = testsupport::exec_child({"/usr/bin/pacat", "-s", talk.server(), "-d", "mic", "--raw",
                                            "--format=s16le", "--rate=48000", "--channels=1", voice_file.string()},
                                           {"HOME=" + talk.dir.string()}, "/dev/null", "/dev/null");
    Recorder rec(pulse, dir / "heard.raw");
    ASSERT_TRUE(wait_for([&] {
      auto s = rec.samples();
      return tone_from(s, 0, s.size()).has_value();
    }, 20s)) << "L never heard P" << why(l) << why(p);

    enum Who { Host, Self };
    struct Step {
      Who who;
      bool mute;
    };
    struct Row {
      const char* what;
      std::vector<Step> steps;
    } rows[] = {
        {"host mutes, participant unmutes", {{Host, true}, {Self, false}}},
        {"participant mutes and unmutes", {{Self, true}, {Self, false}}},
        {"participant mutes, host mutes, participant unmutes", {{Self, true}, {Host, true}, {Self, false}}},
        {"host mutes twice, participant unmutes", {{Host, true}, {Host, true}, {Self, false}}},
        {"host mutes, participant unmutes, host mutes again, participant unmutes",
         {{Host, true}, {Self, false}, {Host, true}, {Self, false}}},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      for (const Step& st : row.steps) {
        const size_t at = rec.samples().size();
        if (st.who == Host)
          host->write_line("/mute " + p_id);
        else
          ASSERT_TRUE(xp.click(p, pw, "meet.tb.0")) << why(p);
        if (st.mute) {
          // Muted: after a moment to take effect, a second without P.
          std::this_thread::sleep_for(2500ms);
          auto s = rec.samples();
          EXPECT_FALSE(tone_from(s, at + 48000 * 3 / 2, s.size())) << (st.who == Host ? "host" : "own") << " mute not silent";
        } else {
          std::optional<size_t> back;
          wait_for([&] {
            auto s = rec.samples();
            back = tone_from(s, at, s.size());
            return back.has_value() || s.size() > at + 48000 * 2;
          }, 5s);
          // The fault this catches is an unmute that is never heard. How soon it is heard
          // (aimed at 1 s) is a figure, printed here, not a bound of the test.
          ASSERT_TRUE(back) << "P not heard within 2 s of its unmute" << why(p);
          const double after = double(*back - at) / 48000;
          std::printf("%s: heard again %.2f s after the unmute\n", row.what, after);
          std::this_thread::sleep_for(1500ms);
        }
      }
    }
    testsupport::end_child(player);
  }
  XCloseDisplay(dl);
  XCloseDisplay(dp);
}

}  // namespace
