// `ondara --meetton` and `ondara --meetempfang` in one meeting through a loopback od-relay
// with its media side, in a private network namespace: the tone and the pictures of
// both tracks arrive, attributed to the sender, sealed end to end or not.
#include <gtest/gtest.h>

#include "meet/cli_media.hpp"
#include "meet/rtc/send.hpp"
#include "security/meet_e2e.hpp"
#include "tests/meet_rtc/media_world.hpp"

namespace {

using namespace std::chrono_literals;
using meettest::Child;
using meettest::field;
namespace fs = std::filesystem;

using Home = rtctest::MeetHome;

class MeetMediaWorld : public rtctest::MediaWorld {
 protected:
  void meet(std::optional<std::string> key) {
    Home ha(true), hb(false);
    std::vector<std::string> a_args{"--meetton", "--create", "Ton", "--name", "Anna", "--seconds", "12"};
    if (key) a_args.insert(a_args.end(), {"--key", *key});
    auto a = ondara(ha, a_args);
    auto created = a->wait_for("created ");
    ASSERT_TRUE(created);
    auto welcome = a->wait_for("welcome ");
    ASSERT_TRUE(welcome);
    std::string a_id = field(*welcome, "you");
    std::vector<std::string> b_args{"--meetempfang", "--join", field(*created, "id"), field(*created, "pass"),
                                    "--name", "Bert", "--seconds", "8"};
    if (key) b_args.insert(b_args.end(), {"--key", *key});
    auto b = ondara(hb, b_args);
    ASSERT_TRUE(b->wait_for("connected", 20s));
    auto voice = b->wait_for("voice ", 20s);
    ASSERT_TRUE(voice);
    EXPECT_EQ(field(*voice, "source"), a_id);
    EXPECT_NEAR(std::stod(field(*voice, "tone_hz")), 440.0, 5.0) << *voice;
    EXPECT_GT(std::stod(field(*voice, "peak")), 0.25) << *voice;
    auto camera = b->wait_for("pictures ");
    ASSERT_TRUE(camera);
    auto screen = b->wait_for("pictures ");
    ASSERT_TRUE(screen);
    for (auto* line : {&*camera, &*screen}) {
      EXPECT_EQ(field(*line, "peer"), a_id) << *line;
      EXPECT_GT(std::stoi(field(*line, "decoded")), 0) << *line;
      EXPECT_GT(std::stoi(field(*line, "keyframes")), 0) << *line;
    }
    EXPECT_EQ(field(*camera, "screen"), "0");
    EXPECT_EQ(field(*camera, "size"), "320x240");
    EXPECT_EQ(field(*screen, "screen"), "1");
    EXPECT_EQ(field(*screen, "size"), "640x360");
    EXPECT_TRUE(b->wait_for("result ok"));
    auto sent = a->wait_for("result ", 20s);
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, "result ok");
  }
};

TEST_F(MeetMediaWorld, ToneAndPicturesArriveThroughTheRelayUnsealed) { meet(std::nullopt); }

TEST_F(MeetMediaWorld, ToneAndPicturesArriveThroughTheRelaySealedEndToEnd) {
  meet(meete2e::E2eKey::random().to_base64url());
}

TEST(MeetMediaCli, ToneFrequencyFromZeroCrossings) {
  float phase = 0;
  std::vector<int16_t> tone;
  for (int i = 0; i < 50; ++i) {
    auto f = meetrtc::test_tone_frame(phase);
    tone.insert(tone.end(), f.begin(), f.end());
  }
  EXPECT_NEAR(cli_meet::tone_frequency(tone), 440.0, 0.5);
  EXPECT_EQ(cli_meet::tone_frequency(std::vector<int16_t>(960, 0)), 0.0);
  EXPECT_EQ(cli_meet::tone_frequency({}), 0.0);
}

}  // namespace
