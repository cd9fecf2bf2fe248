// --meetbild, --meetmik and --meetalles in a meeting through a loopback od-relay with its
// media side, in a private network namespace; a --meetempfang participant sees what arrives.
// The microphone is the private PulseAudio's, the screen the test display.
#include <gtest/gtest.h>

#include "tests/meet_rtc/media_world.hpp"

namespace {

using namespace std::chrono_literals;
using meettest::Child;
using meettest::field;
namespace fs = std::filesystem;

using Home = rtctest::MeetHome;

class MeetMedia : public rtctest::MediaWorld {
 protected:
  // The synthetic camera, the private PulseAudio's microphone and the test display.
  std::unique_ptr<Child> ondara(const Home& h, std::vector<std::string> args) const {
    std::vector<std::string> extra{"XDG_RUNTIME_DIR=" + h.dir.path.string(), "VN_TESTCAM=1"};
    for (const char* pass : {"DISPLAY", "PULSE_SERVER"})
      if (const char* v = std::getenv(pass)) extra.push_back(std::string(pass) + "=" + v);
    return MediaWorld::ondara(h, std::move(args), std::move(extra));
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
