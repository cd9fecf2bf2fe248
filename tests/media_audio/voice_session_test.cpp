// The voice link end to end: od-relay, `ondara --headless` as the host whose
// default microphone is a sink monitor playing a tone, and viewer sessions in
// this process on the private PulseAudio daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/appearance.hpp"
#include "app/host_state.hpp"
#include "viewer/session/viewer_session.hpp"
#include "platform/audio_device.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/headless_host.hpp"
#include "tests/support/pulse_fixture.hpp"

namespace {

using namespace testing_relay;
using namespace std::chrono_literals;

const std::string kPassword = "stimme 42";

template <class F>
bool wait_for(F f, std::chrono::milliseconds limit = 10000ms) {
  return testsupport::eventually(f, limit, 20ms);
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Each char goes through uint8_t before it is widened. Where char is signed, a byte such as 0x80
// would otherwise extend to 0xFFFFFF80 and the OR would overwrite the higher bytes. The caller
// guarantees that at + 3 lies inside the string.
uint32_t le32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
         uint32_t(uint8_t(s[at + 3])) << 24;
}

// Zero crossings per second of a run of samples, skipping silence.
double crossings_per_second(const std::vector<int16_t>& s, double rate) {
  size_t n = 0, loud = 0;
  for (size_t i = 1; i < s.size(); ++i) {
    if (std::abs(s[i]) > 500) ++loud;
    if ((s[i - 1] < 0) != (s[i] < 0)) ++n;
  }
  // Faint noise around zero can change sign as often as a tone does, so a run with under a quarter
  // of its samples above 500 counts as silence and gives 0.
  if (loud < s.size() / 4) return 0;
  // 440 sign changes in 12000 samples at 24000 Hz: 440 / 0.5 s = 880 per second.
  return double(n) / (double(s.size()) / rate);
}

// A child process, killed at the end.
struct Child {
  pid_t pid = -1;
  explicit Child(std::vector<std::string> argv) {
    pid = fork();
    if (pid == 0) {
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      // execvp needs a null pointer after the last argument. The pointers stay valid because argv
      // is this constructor's own copy.
      a.push_back(nullptr);
      execvp(a[0], a.data());
      // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied
      // from the test process, which exit would run and flush a second time.
      _exit(127);
    }
  }
  ~Child() {
    // After a failed fork pid is -1, and kill(-1, ...) would signal every process this user may
    // signal. The waitpid reaps the child so that no zombie stays.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

void write_tone_wav(const fs::path& p, int seconds) {
  const uint32_t rate = 48000, n = rate * uint32_t(seconds);
  std::ofstream f(p, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  // The RIFF length counts everything after its own field: 36 header bytes plus two per sample.
  // One second has 48000 samples, so 96000 data bytes and a RIFF length of 96036.
  f.write("RIFF", 4), u32(36 + 2 * n), f.write("WAVEfmt ", 8), u32(16), u16(1), u16(1), u32(rate), u32(2 * rate),
      u16(2), u16(16), f.write("data", 4), u32(2 * n);
  for (uint32_t i = 0; i < n; ++i) {
    // The product starts with a double, so i / rate is never an integer division. The peak of
    // 12000 is far above the 500 that crossings_per_second asks of a loud sample.
    int16_t v = int16_t(12000 * std::sin(2 * M_PI * 440 * i / rate));
    f.write(reinterpret_cast<const char*>(&v), 2);
  }
}

class VoiceSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testsupport::pulse_missing()) FAIL() << *why;
    // Read before the default is changed below, as TearDown puts this name back. The trailing
    // newline of the output must go because the name is passed on as an argument.
    old_source_ = testsupport::pactl({"get-default-source"}).out;
    while (!old_source_.empty() && old_source_.back() == '\n') old_source_.pop_back();
    tone_sink_ = testsupport::null_sink("od_t_tone", "Ton Quelle");
    ASSERT_TRUE(tone_sink_.index);
    // The monitor of a null sink records whatever is played into it, so the tone from paplay
    // becomes the sound of the default microphone.
    ASSERT_EQ(testsupport::pactl({"set-default-source", "od_t_tone.monitor"}).status, 0);
    write_tone_wav(dir_ / "tone.wav", 60);
    player_ = std::make_unique<Child>(std::vector<std::string>{"paplay", "--device=od_t_tone", (dir_ / "tone.wav").string()});
    audiodev::set_current(nullptr);
  }
  void TearDown() override {
    // Sessions end first, while relay and host are still there. The joinable check is needed
    // because a test may have joined a viewer itself.
    for (auto& v : viewers_) {
      v.request_stop();
      if (v.joinable()) v.join();
    }
    host_.reset();
    player_.reset();
    if (!old_source_.empty()) testsupport::pactl({"set-default-source", old_source_});
    main::apply_appearance(nullptr, main::Appearance{});
    // With an error_code a failed removal is ignored instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::remove_all(host_dir_, ec);
  }

  void start_host() {
    const char* display = std::getenv("DISPLAY");
    const char* pulse = std::getenv("PULSE_SERVER");
    // The host gets its settings from this list. Its config folder is host_dir_, apart from the
    // dir_ of the viewers in this process, so each side writes its own capture.log. PULSE_SERVER
    // is handed on so that both sides use the same daemon.
    std::vector<std::string> env = {"VN_RELAY=" + relay_.ws_url(), "VN_ALLOW_INSECURE_RELAY=1",
                                    "VN_PASSWORD=" + kPassword, "VN_AUTOCONFIRM=1", "VN_NOH264=1",
                                    "VN_CONFIG=" + host_dir_.string(), "HOME=" + host_dir_.string(),
                                    "PATH=/usr/bin:/bin", std::string("DISPLAY=") + (display ? display : ":0"),
                                    std::string("PULSE_SERVER=") + (pulse ? pulse : ""), "VN_AUDIO_MIC=1"};
    host_ = std::make_unique<testsupport::HeadlessHost>(ONDARA_BUILD_DIR "/ondara", env);
    auto id = host_->id();
    ASSERT_TRUE(id) << "no ID line from the host";
    id_ = *id;
  }

  std::shared_ptr<app_core::HostState> connect() {
    app_core::HostStateInit init;
    init.relay_url = relay_.ws_url();
    auto shared = std::make_shared<app_core::HostState>(init);
    // Shared with the callback rather than held on the stack: when the wait below times out,
    // connect returns while the session may still call it.
    auto admitted = std::make_shared<std::atomic<bool>>(false);
    viewer::ViewerContext ctx{shared, relay_.ws_url(), {}};
    ctx.options.on_admitted = [admitted] { admitted->store(true); };
    // The thread owns copies of the context and the id, so nothing refers to this stack frame. The
    // jthread supplies the stop token that request_stop triggers.
    viewers_.emplace_back([ctx, id = id_](std::stop_token st) {
      (void)viewer::run_session(id, ctx, viewer::Credential{viewer::Credential::Kind::Password, kPassword}, st);
    });
    EXPECT_TRUE(wait_for([&] { return admitted->load(); })) << shared->viewer_status.get();
    return shared;
  }

  std::string host_log() { return read_file(host_dir_ / "capture.log"); }

  ScopedEnv insecure_{"VN_ALLOW_INSECURE_RELAY", "1"};
  ScopedEnv noh264_{"VN_NOH264", "1"};
  RelayProcess relay_{{"--insecure"}};
  // Has to be declared before cfg_, whose initialiser reads this path.
  fs::path dir_ = make_temp_dir("voice-e2e");
  fs::path host_dir_ = make_temp_dir("voice-host");
  // For the whole fixture: the viewer sessions log their end, and the appearance is
  // reset, in TearDown, which would otherwise write into the user's own folder.
  ScopedEnv cfg_{"VN_CONFIG", dir_.c_str()};
  testsupport::PulseModule tone_sink_;
  std::string old_source_;
  std::unique_ptr<Child> player_;
  std::unique_ptr<testsupport::HeadlessHost> host_;
  std::string id_;
  // Declared last and so destroyed first: a jthread still running is stopped and joined before the
  // members above go away.
  std::vector<std::jthread> viewers_;
};

}  // namespace

TEST_F(VoiceSession, HostToneReachesTheViewersDumpAndOneLinkPerHost) {
  auto dump = dir_ / "dump.wav";
  // Viewer sessions run in this process, so these variables have to be set before connect.
  ScopedEnv dump_env("VN_AUDIO_DUMP", dump.c_str());
  ScopedEnv tone("VN_AUDIO_TONE", "1");
  ScopedEnv mic("VN_AUDIO_MIC", "1");
  start_host();
  auto shared = connect();
  auto& st = *shared->audio_settings;
  ASSERT_TRUE(wait_for([&] { return st.received.load() > 50 && st.sent.load() > 50; }))
      << "received " << st.received.load() << " sent " << st.sent.load() << "\n" << host_log();
  // The tone reaches the host's monitor a moment after the player starts.
  EXPECT_TRUE(wait_for([&] { return st.speaker_level.load() > 50; })) << st.speaker_level.load();

  // A second session gets no voice link of its own.
  auto second = connect();
  EXPECT_TRUE(wait_for([&] {
    return host_log().find("another session has the voice link - this one has none (one microphone)") !=
           std::string::npos;
  })) << host_log();
  // Sampled only after the host has logged the refusal. From here on the counter of the second
  // session must stand still for half a second.
  uint64_t before = second->audio_settings->received.load();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(second->audio_settings->received.load(), before);

  // The first session owns the dump. It is joined before the file is read, so the length fields
  // are checked on a finished file.
  viewers_.front().request_stop();
  viewers_.front().join();
  auto wav = read_file(dump);
  // 44 header bytes and more than 24000 data bytes, that is over 12000 samples, which the tail
  // below takes from the end.
  ASSERT_GT(wav.size(), 44u + 24000);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF length at offset 4 leaves out the first 8 bytes, the data length at offset 40 the
  // whole 44-byte header.
  EXPECT_EQ(le32(wav, 4), wav.size() - 8);
  EXPECT_EQ(le32(wav, 40), wav.size() - 44);
  std::vector<int16_t> pcm((wav.size() - 44) / 2);
  std::memcpy(pcm.data(), wav.data() + 44, pcm.size() * 2);
  // The last half second holds the tone: 880 zero crossings a second at 440 Hz.
  std::vector<int16_t> tail(pcm.end() - 12000, pcm.end());
  double z = crossings_per_second(tail, 24000);
  // The tolerance accepts 820 to 940 crossings a second, a tone between 410 and 470 Hz.
  EXPECT_NEAR(z, 880, 60) << "crossings " << z;
}

TEST_F(VoiceSession, ViewerWithSoundOnPlaysTheToneOnItsChosenSpeaker) {
  auto spk = testsupport::null_sink("od_t_vspk", "Betrachter Lautsprecher", {"rate=48000", "channels=2"});
  ASSERT_TRUE(spk.index);
  main::Appearance a;
  a.snd_on = true;
  // The speaker is chosen by its description, while its monitor is found below by an id built from
  // the sink name.
  a.spk_dev = "Betrachter Lautsprecher";
  main::apply_appearance(nullptr, a);
  auto layer = audiodev::current();
  auto mons = layer->devices(audiodev::Direction::Input);
  ASSERT_TRUE(mons);
  std::optional<audiodev::Device> mon;
  for (auto& d : *mons)
    if (d.id == "od_t_vspk.monitor") mon = d;
  ASSERT_TRUE(mon);
  // Guards heard, which the recording callback fills while the test polls it. Both are declared
  // before rec, so the stream is destroyed before the things its callback refers to.
  std::mutex m;
  std::vector<int16_t> heard;
  auto rec = layer->build_input(
      *mon, {24000, 1, audiodev::SampleFormat::I16},
      [&](std::span<const std::byte> b, const audiodev::StreamTime&) {
        std::lock_guard l(m);
        auto* p = reinterpret_cast<const int16_t*>(b.data());
        heard.insert(heard.end(), p, p + b.size() / 2);
      },
      {});
  ASSERT_TRUE(rec);
  ASSERT_TRUE((*rec)->play());
  start_host();
  auto shared = connect();
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard l(m);
    // Waits for a full second of samples and then judges the newest half second. Recording starts
    // before the host does, so early tails are silent, give 0 crossings and keep the poll going.
    if (heard.size() < 24000) return false;
    std::vector<int16_t> tail(heard.end() - 12000, heard.end());
    return std::abs(crossings_per_second(tail, 24000) - 880) < 60;
  })) << "received " << shared->audio_settings->received.load() << " error " << shared->audio_settings->error();
  // The viewer logs into dir_, the config folder of this process, not into the host's folder.
  EXPECT_NE(read_file(dir_ / "capture.log").find("Lautsprecher: Betrachter Lautsprecher @ 48000 Hz, 2 Kanal(e)"),
            std::string::npos);
}
