// The meeting world of the voice tests and of the unmute benchmark: od-relay in a namespace
// of its own behind forwarders (the media one may delay and reorder every datagram),
// `ondara` meeting windows whose speakers and microphones belong to private PulseAudio
// servers, a speaker recorded from its monitor with parec.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <complex>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "tests/meet/voice_path.hpp"
#include "tests/meet_rtc/media_world.hpp"
#include "tests/meet_ui/meet_x11_driver.hpp"
#include "tests/support/participant_pulse.hpp"
#include "tests/viewer/second_display.hpp"

namespace voicemeet {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::wait_for;
using Ondara = testsupport::GuiOndara;
using Pulse = testsupport::ParticipantPulse;

inline constexpr uint16_t kMediaPort = 40000;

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
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  std::vector<int16_t> samples() const {
    std::vector<int16_t> out;
    auto bytes = base::read_file(file);
    if (!bytes) return out;
    out.resize(bytes->size() / 2);
    std::memcpy(out.data(), bytes->data(), out.size() * 2);
    return out;
  }
  // How many samples are recorded so far (parec writes as it records).
  size_t position() const {
    std::error_code ec;
    const auto n = fs::file_size(file, ec);
    return ec ? 0 : size_t(n / 2);
  }
};

// Whether `n` samples from `at` hold a clear 440 Hz tone (share of its power, and loud enough).
inline bool tone_block(const std::vector<int16_t>& s, size_t at, size_t n = 4800) {
  const double w = 2 * M_PI * 440.0 / 48000.0;
  std::complex<double> acc = 0;
  double all = 0;
  for (size_t i = at; i < at + n && i < s.size(); ++i) {
    acc += double(s[i]) * std::polar(1.0, -w * double(i));
    all += double(s[i]) * s[i];
  }
  const double rms = std::sqrt(all / double(n)), share = all > 0 ? 2 * std::norm(acc) / (double(n) * all) : 0;
  return rms > 200 && share > 0.5;
}

// The first sample from `from` on where a 100 ms block holds the tone; none before `to`.
inline std::optional<size_t> tone_from(const std::vector<int16_t>& s, size_t from, size_t to) {
  for (size_t at = from; at + 4800 <= std::min(s.size(), to); at += 480)
    if (tone_block(s, at)) return at;
  return std::nullopt;
}

// Where the tone begins after `from`: the first 10 ms window that holds it, in front of the
// first 100 ms block that does (a block half filled with tone already counts as tone).
inline std::optional<size_t> tone_onset(const std::vector<int16_t>& s, size_t from, size_t to) {
  auto block = tone_from(s, from, to);
  if (!block) return std::nullopt;
  for (size_t at = from; at < *block + 4800; at += 480)
    if (tone_block(s, at, 480)) return at;
  return block;
}

// A voice-like tone: 440 Hz, its loudness swinging three times a second.
inline std::vector<int16_t> voice_like_tone(size_t samples) {
  std::vector<int16_t> voice(samples);
  for (size_t i = 0; i < voice.size(); ++i) {
    const double t = double(i) / 48000.0;
    voice[i] = int16_t(9000 * (0.65 + 0.35 * std::sin(2 * M_PI * 3 * t)) * std::sin(2 * M_PI * 440 * t));
  }
  return voice;
}

// The mute table's meeting: the host on the command line, the listener L in a meeting
// window on this display, the participant P in one on a second display, P's microphone
// playing the voice-like tone, L's speaker recorded.
struct MuteRoom {
  std::unique_ptr<meettest::Child> host;
  std::unique_ptr<Pulse> talk;
  std::unique_ptr<testsupport::SecondDisplay> second;
  Display* dl = nullptr;
  Display* dp = nullptr;
  std::unique_ptr<meetx11::Driver> xl, xp;
  std::unique_ptr<Ondara> l, p;
  Window pw = 0;
  std::string p_id;
  pid_t player = -1;
  std::unique_ptr<Recorder> rec;

  MuteRoom() = default;
  MuteRoom(const MuteRoom&) = delete;
  MuteRoom& operator=(const MuteRoom&) = delete;
  ~MuteRoom() {
    if (player > 0) testsupport::end_child(player);
    rec.reset();
    p.reset();
    l.reset();
    xp.reset();
    xl.reset();
    if (dl) XCloseDisplay(dl);
    if (dp) XCloseDisplay(dp);
  }
};

enum class Who { Host, Self };

class VoiceMeeting : public ::testing::Test {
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

  // Opens the mute table's meeting in `r` (its own folders under `sub`); once it returns
  // without a failure, L has heard P.
  void open_mute_room(MuteRoom& r, const std::string& sub = "") {
    const fs::path d = sub.empty() ? dir : dir / sub;
    fs::create_directories(d);
    auto home = std::make_shared<rtctest::MeetHome>(true);
    homes_.push_back(home);
    std::string id, pass;
    r.host = creator(*home, "--meettest", id, pass);
    ASSERT_TRUE(r.host) << "the host did not create its meeting";
    r.talk = std::make_unique<Pulse>(d / "pulse-p");
    ASSERT_TRUE(r.talk->why.empty()) << r.talk->why;
    r.second = std::make_unique<testsupport::SecondDisplay>("1600x1000x24");
    r.dl = XOpenDisplay(std::getenv("DISPLAY"));
    r.dp = XOpenDisplay(r.second->name().c_str());
    ASSERT_TRUE(r.dl && r.dp);
    r.xl = std::make_unique<meetx11::Driver>(r.dl);
    r.xp = std::make_unique<meetx11::Driver>(r.dp);
    r.l = std::make_unique<Ondara>(d / "lena", relay_ws(), std::vector<std::string>{},
                                   window_env(pulse, std::getenv("DISPLAY")));
    ASSERT_NE(join(*r.xl, *r.l, id, pass), 0u) << "L did not join" << why(*r.l);
    r.p = std::make_unique<Ondara>(d / "paul", relay_ws(), std::vector<std::string>{},
                                   window_env(*r.talk, r.second->name()));
    r.pw = join(*r.xp, *r.p, id, pass);
    ASSERT_NE(r.pw, 0u) << "P did not join" << why(*r.p);
    // P is the second to join after the host.
    for (int seen = 0; seen < 2;) {
      auto line = r.host->wait_for("peer-join ", 10s);
      ASSERT_TRUE(line) << "the host did not see both join";
      if (++seen == 2) r.p_id = meettest::field(*line, "id");
    }
    const std::vector<int16_t> voice = voice_like_tone(48000 * 150);
    const fs::path voice_file = d / "voice.raw";
    ASSERT_TRUE(base::write_file_atomic(
        voice_file, std::string_view(reinterpret_cast<const char*>(voice.data()), voice.size() * 2)));
    r.player = testsupport::exec_child({"/usr/bin/pacat", "-s", r.talk->server(), "-d", "mic", "--raw",
                                        "--format=s16le", "--rate=48000", "--channels=1", voice_file.string()},
                                       {"HOME=" + r.talk->dir.string()}, "/dev/null", "/dev/null");
    r.rec = std::make_unique<Recorder>(pulse, d / "heard.raw");
    ASSERT_TRUE(wait_for([&] {
      auto s = r.rec->samples();
      return tone_from(s, 0, s.size()).has_value();
    }, 20s)) << "L never heard P" << why(*r.l) << why(*r.p);
  }

  // Where L's recording holds P's tone again from `at` on (to the 10 ms window where it
  // begins when `onset`), waited for up to 3 s of recording; none when P was not heard.
  static std::optional<size_t> heard_from(const MuteRoom& r, size_t at, bool onset) {
    std::optional<size_t> back;
    wait_for([&] {
      auto s = r.rec->samples();
      back = onset ? tone_onset(s, at, s.size()) : tone_from(s, at, s.size());
      return back.has_value() || s.size() > at + 48000 * 3;
    }, 6s);
    return back;
  }

  // The host mutes P ("/mute"), or P clicks its microphone button (mute or unmute, as it
  // stands); the recording's position when that went out: the line written, the button up.
  size_t mute_step(MuteRoom& r, Who who) {
    std::optional<size_t> at;
    if (who == Who::Host) {
      r.host->write_line("/mute " + r.p_id);
      at = r.rec->position();
    } else {
      EXPECT_TRUE(r.xp->click(*r.p, r.pw, "meet.tb.0", 1, [&] { at = r.rec->position(); })) << why(*r.p);
    }
    return at.value_or(r.rec->position());
  }

 private:
  std::vector<std::shared_ptr<rtctest::MeetHome>> homes_;
};

}  // namespace voicemeet
