// --meetbild, --meetmik and --meetalles in a meeting through a loopback od-relay with its
// media side, in a private network namespace; a --meetempfang participant sees what arrives.
// The microphone is the private PulseAudio's, the screen the test display.
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "tests/meet/child.hpp"
#include "tests/meet_rtc/netns.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/env.hpp"

namespace {

using namespace std::chrono_literals;
using meettest::Child;
using meettest::field;
namespace fs = std::filesystem;

struct PrivateNetwork {
  std::string why = rtctest::enter_private_network();
};

struct Home {
  testsupport::TempDir dir{"od-diagmeet-home"};
  explicit Home(bool with_token) {
    if (!with_token) return;
    fs::create_directories(dir.path / ".config/vantora");
    (void)base::write_file_atomic(dir.path / ".config/vantora/account.json",
                                  "{\"user\":\"alice\",\"token\":\"tok-alice\",\"synced\":0}");
  }
};

class MeetMedia : public ::testing::Test {
 protected:
  PrivateNetwork net;  // first: the relay and the programs run inside it
  testsupport::TempDir ca_dir{"od-diagmeet-ca"};
  testing_relay::TestCa ca{ca_dir.path};
  testing_relay::RelayProcess relay{{"--tls-cert", ca.cert.string(), "--tls-key", ca.key.string(), "--token",
                                     "alice:tok-alice", "--media", "10.77.0.1:0"}};

  void SetUp() override { ASSERT_TRUE(net.why.empty()) << net.why; }
  std::unique_ptr<Child> ondara(const Home& h, std::vector<std::string> args) const {
    args.insert(args.begin(), ONDARA_BUILD_DIR "/ondara");
    std::vector<std::string> env{"HOME=" + h.dir.path.string(), "VN_CONFIG=" + (h.dir.path / "cfg").string(),
                                 "XDG_RUNTIME_DIR=" + h.dir.path.string(),
                                 "VN_MEET=https://127.0.0.1:" + std::to_string(relay.port()),
                                 "SSL_CERT_FILE=" + ca.ca_cert.string(), "PATH=/usr/bin:/bin", "VN_TESTCAM=1",
                                 std::string("VN_RTC_PROBE=") + rtctest::kNetnsProbe};
    for (const char* pass : {"DISPLAY", "PULSE_SERVER"})
      if (const char* v = std::getenv(pass)) env.push_back(std::string(pass) + "=" + v);
    return std::make_unique<Child>(std::move(args), std::move(env));
  }

  // `option` sends in a new meeting; a receiver joins and reports per track.
  void sends(const std::string& option, bool voice, bool camera, bool screen) {
    Home ha(true), hb(false);
    auto a = ondara(ha, {option, "--create", "Diag", "--name", "Anna", "--seconds", "12"});
    auto created = a->wait_for("created ", 20s);
    ASSERT_TRUE(created) << option << " created no meeting";
    auto welcome = a->wait_for("welcome ");
    ASSERT_TRUE(welcome);
    std::string a_id = field(*welcome, "you");
    auto b = ondara(hb, {"--meetempfang", "--join", field(*created, "id"), field(*created, "pass"), "--name", "Bert",
                         "--seconds", "8"});
    bool saw_voice = false, saw_camera = false, saw_screen = false;
    while (auto l = b->line(25s)) {
      if (l->starts_with("voice ")) saw_voice = field(*l, "source") == a_id;
      if (l->starts_with("pictures ") && field(*l, "peer") == a_id && std::stoi(field(*l, "decoded")) > 0)
        (field(*l, "screen") == "1" ? saw_screen : saw_camera) = true;
      if (l->starts_with("result ")) break;
    }
    EXPECT_EQ(saw_voice, voice) << option;
    EXPECT_EQ(saw_camera, camera) << option;
    EXPECT_EQ(saw_screen, screen) << option;
    auto result = a->wait_for("result ", 20s);
    ASSERT_TRUE(result) << option;
    EXPECT_EQ(*result, "result ok") << option;
    EXPECT_EQ(a->wait_exit(20s), 0) << option;
  }
};

TEST_F(MeetMedia, TheCameraTestSendsTheMeetingCameraPictures) { sends("--meetbild", false, true, false); }

TEST_F(MeetMedia, TheMicrophoneTestSendsTheMeetingAudioEnginesVoice) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "needs the private PulseAudio";
  sends("--meetmik", true, false, false);
}

TEST_F(MeetMedia, TheAllMediaTestSendsVoiceCameraAndScreen) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "needs the private PulseAudio";
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the test display";
  sends("--meetalles", true, true, true);
}

TEST_F(MeetMedia, WithoutAMeetingServerOrWithBadArgumentsTheTestsFail) {
  Home h(false);
  for (const char* option : {"--meetbild", "--meetmik", "--meetalles"}) {
    auto bad = ondara(h, {option, "--seconds", "2"});
    EXPECT_EQ(bad->wait_exit(20s), 1) << option;
    auto missing = ondara(h, {option, "--join", "123-456-789", "falsch", "--seconds", "2"});
    EXPECT_EQ(missing->wait_exit(30s), 1) << option;
  }
}

}  // namespace
