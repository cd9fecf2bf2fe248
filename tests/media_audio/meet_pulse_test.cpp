// The meeting audio engine on the private PulseAudio daemon: a speaker null sink,
// a "room" null sink whose monitor is the microphone, and a loopback from the
// speaker's monitor into the room as the echo path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <thread>

#include "media/audio/meet_engine.hpp"
#include "platform/audio_device.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/pulse_fixture.hpp"

using namespace meetaudio_webrtc;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

template <class P>
bool eventually(P p, std::chrono::milliseconds limit = 15000ms) {
  return testsupport::eventually(p, limit, 10ms);
}

double frame_rms(const Frame& f) {
  double s = 0;
  for (auto v : f) s += double(v) * v;
  return std::sqrt(s / double(f.size()));
}

// parec of a source into a file; level() ends it and gives the mean level of 10-ms
// blocks after the first 300 ms, in 16-bit units.
struct Recording {
  std::string path;
  pid_t pid = -1;
  explicit Recording(const std::string& source)
      : path((fs::temp_directory_path() / ("od_t_rec_" + std::to_string(getpid()) + ".raw")).string()) {
    pid = testsupport::fork_child();
    if (pid == 0) {
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0) _exit(126);
      dup2(fd, 1);
      execlp("parec", "parec", "-d", source.c_str(), "--raw", "--format=s16le", "--rate=48000", "--channels=1",
             "--latency-msec=20", (char*)nullptr);
      _exit(127);
    }
  }
  ~Recording() {
    testsupport::end_child(pid);
    fs::remove(path);
  }
  double level() {
    testsupport::end_child(pid, 1000ms);
    std::vector<int16_t> v(fs::exists(path) ? fs::file_size(path) / 2 : 0);
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      v.resize(std::fread(v.data(), 2, v.size(), f));
      std::fclose(f);
    }
    double sum = 0;
    int n = 0;
    for (size_t at = 14400; at + 480 <= v.size(); at += 480, ++n) {
      double s = 0;
      for (size_t i = at; i < at + 480; ++i) s += double(v[i]) * v[i];
      sum += std::sqrt(s / 480);
    }
    return n ? sum / n : 0;
  }
};

struct MeetPulse : ::testing::Test {
  testsupport::PulseModule speaker, room, loop;
  std::mutex m;
  std::vector<std::string> lines;
  EngineEnv env = default_env();
  std::vector<std::shared_ptr<MeetCells>> engines;

  void SetUp() override {
    if (auto why = testsupport::pulse_missing()) FAIL() << *why;
    audiodev::set_current(nullptr);
    speaker = testsupport::null_sink("od_t_meet_spk", "Meeting Lautsprecher", {"rate=48000", "channels=2"});
    room = testsupport::null_sink("od_t_room", "Raum", {"rate=48000", "channels=1"});
    ASSERT_TRUE(speaker.index && room.index);
    loop = testsupport::PulseModule("module-loopback",
                                    {"source=od_t_meet_spk.monitor", "sink=od_t_room", "latency_msec=20"});
    ASSERT_TRUE(loop.index);
    env.log = [this](const std::string& l) {
      std::lock_guard g(m);
      lines.push_back(l);
    };
  }
  void TearDown() override {
    for (auto& c : engines) EXPECT_TRUE(eventually([&] { return c->ended.load(); }));
  }
  std::vector<std::string> log() {
    std::lock_guard g(m);
    return lines;
  }
  bool logged(const std::string& prefix) {
    for (auto& l : log())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  std::unique_ptr<MeetAudio> run(uint8_t mode) {
    env.echo_mode = [mode] { return mode; };
    auto a = start(std::string("Monitor of Raum"), std::string("Meeting Lautsprecher"), env);
    EXPECT_TRUE(a) << (a ? "" : a.error().text());
    if (!a) return nullptr;
    engines.push_back((*a)->cells);
    return std::move(*a);
  }
  // Plays a 440-Hz tone into the playout for `seconds` and returns the frames' mean level.
  double echo_level(MeetAudio& a, double seconds) {
    double phase = 0, sum = 0;
    int n = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      std::vector<int16_t> v(960);
      for (auto& s : v) s = int16_t(10000 * std::sin(phase += 2 * M_PI * 440 / 48000));
      if (auto p = a.cells->playout->lock()) meetaudio_dsp::Playout::push(**p, 1, v);
      if (auto f = a.frames->pop_for(100ms)) {
        sum += frame_rms(*f);
        ++n;
      }
    }
    return n ? sum / n : 0;
  }
};

}  // namespace

TEST_F(MeetPulse, FramesAtFiftyPerSecondMuteAndPlayoutReachesTheSpeaker) {
  auto a = run(3);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->mic_name(), "Monitor of Raum");
  ASSERT_TRUE(eventually([&] { return logged("meetaudio: microphone canceller brenvik (mode brenvik)"); }));
  ASSERT_TRUE(a->frames->pop_for(3000ms));
  // Frames queued before the window would count as arriving in it.
  while (a->frames->pop_for(0ms)) {
  }
  // One frame per 20 ms of microphone audio: never more than that beyond the backlog of at most
  // 200 ms (and the device's buffer) a stalled engine catches up on, and a loaded machine only
  // loses the backlogs the engine drops by design.
  auto t0 = std::chrono::steady_clock::now();
  int frames = 0;
  while (std::chrono::steady_clock::now() - t0 < 4s)
    if (auto f = a->frames->pop_for(100ms)) {
      EXPECT_EQ(f->size(), 960u);
      ++frames;
    }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LE(frames, int(50 * seconds) + 15);
  EXPECT_GE(frames, int(50 * seconds * 0.75));
  // Voice in the playout goes out on the speaker.
  Recording rec("od_t_meet_spk.monitor");
  echo_level(*a, 1.5);
  const double heard = rec.level();
  std::printf("played on the speaker: level %.0f\n", heard);
  EXPECT_GT(heard, 2000);
  // Frames queued before the mute keep their sound, and one may be in the engine's hands
  // while the queue is drained; every frame after that is silent, with the tone still playing.
  a->cells->mute.store(true);
  while (a->frames->pop_for(0ms)) {
  }
  a->frames->pop_for(1000ms);
  const Frame silent(960, 0);
  double phase = 0;
  for (int i = 0; i < 10; ++i) {
    std::vector<int16_t> v(960);
    for (auto& s : v) s = int16_t(10000 * std::sin(phase += 2 * M_PI * 440 / 48000));
    if (auto p = a->cells->playout->lock()) meetaudio_dsp::Playout::push(**p, 1, v);
    auto f = a->frames->pop_for(3000ms);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, silent) << "frame " << i << " after the mute";
  }
  EXPECT_EQ(a->cells->mic_level.load(), 0u);
}

TEST_F(MeetPulse, EchoIsAttenuatedOnTheWebrtcBrenvikAndAutoPaths) {
  // The raw echo, recorded from the room itself while the engine plays.
  double raw;
  {
    auto a = run(3);
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->frames->pop_for(3000ms));
    Recording rec("od_t_room.monitor");
    echo_level(*a, 2.0);
    raw = rec.level();
  }
  ASSERT_GT(raw, 500);
  for (uint8_t mode : {uint8_t(2), uint8_t(3), uint8_t(0)}) {
    auto a = run(mode);
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->frames->pop_for(5000ms));
    echo_level(*a, 3.0);  // the canceller adapts
    // A starved engine may lose its reference alignment and relearn: the echo must come down within
    // a generous deadline, measured over whole 2-s spells.
    double left = echo_level(*a, 2.0);
    for (auto end = std::chrono::steady_clock::now() + 20s; left >= raw / 2 && std::chrono::steady_clock::now() < end;)
      left = echo_level(*a, 2.0);
    auto st = *a->cells->status.lock_anyway();
    std::printf("%s: raw echo %.0f, left %.0f (%.1f dB)\n", describe_status(st).c_str(), raw, left,
                20 * std::log10(std::max(left, 1.0) / std::max(raw, 1.0)));
    EXPECT_EQ(st.canceller, mode == 0 ? 0 : mode) << describe_status(st);
    EXPECT_LT(left, raw / 2) << describe_status(st);
  }
}

TEST_F(MeetPulse, SuspendedSourceStopsTheSystemPathAndBrenvikTakesOver) {
  auto a = run(0);
  ASSERT_TRUE(a);
  ASSERT_TRUE(eventually([&] { return logged("meetaudio: microphone canceller windows-apo (mode auto)"); }))
      << testing::PrintToString(log());
  ASSERT_TRUE(a->frames->pop_for(3000ms));
  // A monitor follows its sink: suspending the room silences the microphone.
  ASSERT_EQ(testsupport::pactl({"suspend-sink", "od_t_room", "1"}).status, 0);
  EXPECT_TRUE(eventually([&] {
    return logged("meetaudio: microphone reopened, canceller brenvik (mode auto, fallback: windows-apo stopped: no "
                  "microphone data for 2 s)");
  })) << testing::PrintToString(log());
  testsupport::pactl({"suspend-sink", "od_t_room", "0"});
  // The module is gone again.
  EXPECT_EQ(testsupport::pactl({"list", "short", "modules"}).out.find("od_aec_"), std::string::npos);
}

namespace {

// A second private daemon that refuses to load modules after its start.
struct RefusingDaemon {
  fs::path dir;
  pid_t pid = -1;
  std::string socket;
  RefusingDaemon() {
    std::string tmpl = "/tmp/od-pulse-refuse-XXXXXX";
    dir = mkdtemp(tmpl.data());
    socket = (dir / "native").string();
    pid = fork();
    if (pid == 0) {
      std::string run = "XDG_RUNTIME_DIR=" + dir.string(), home = "HOME=" + dir.string();
      std::string proto = "module-native-protocol-unix socket=" + socket + " auth-anonymous=1";
      char* envp[] = {run.data(), home.data(), nullptr};
      const char* argv[] = {"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                            "--disallow-module-loading", "--use-pid-file=no", "--system=false", "-L", proto.c_str(),
                            "-L", "module-null-sink sink_name=r_spk sink_properties=device.description=RSpk",
                            "-L", "module-null-sink sink_name=r_room sink_properties=device.description=RRoom",
                            nullptr};
      int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execve(argv[0], const_cast<char**>(argv), envp);
      _exit(127);
    }
  }
  bool ready() {
    for (int i = 0; i < 100; ++i) {
      if (fs::exists(socket)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  ~RefusingDaemon() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

TEST(MeetRefusedModules, FallbackListsApoThenDspAndTheEngineRunsOnBrenvik) {
  if (auto why = testsupport::pulse_missing()) FAIL() << *why;
  RefusingDaemon d;
  ASSERT_TRUE(d.ready()) << "the second PulseAudio daemon did not start";
  const char* old = std::getenv("PULSE_SERVER");
  std::string saved = old ? old : "";
  setenv("PULSE_SERVER", ("unix:" + d.socket).c_str(), 1);
  audiodev::set_current(nullptr);
  EngineEnv env = default_env();
  std::vector<std::string> lines;
  std::mutex m;
  env.log = [&](const std::string& l) {
    std::lock_guard g(m);
    lines.push_back(l);
  };
  env.echo_mode = [] { return uint8_t(0); };
  std::shared_ptr<MeetCells> cells;
  {
    auto a = start(std::string("Monitor of RRoom"), std::string("RSpk"), env);
    ASSERT_TRUE(a) << a.error().text();
    cells = (*a)->cells;
    ASSERT_TRUE((*a)->frames->pop_for(5000ms));
    auto st = *cells->status.lock_anyway();
    EXPECT_EQ(st.canceller, 3);
    EXPECT_EQ(st.mode, 0);
    EXPECT_TRUE(std::regex_match(st.fallback, std::regex(R"(apo: module-echo-cancel failed \(0x[0-9A-F]{8}\); )"
                                                         R"(dsp: module-echo-cancel failed \(0x[0-9A-F]{8}\))")))
        << st.fallback;
  }
  EXPECT_TRUE(eventually([&] { return cells->ended.load(); }));
  setenv("PULSE_SERVER", saved.c_str(), 1);
  audiodev::set_current(nullptr);
}
