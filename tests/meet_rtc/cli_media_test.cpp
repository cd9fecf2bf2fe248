// `ondara --meetton` and `ondara --meetempfang` in one meeting through a loopback od-relay
// with its media side, in a private network namespace: the tone and the pictures of
// both tracks arrive, attributed to the sender, sealed end to end or not.
#include <gtest/gtest.h>

#include "meet/cli_media.hpp"
#include "meet/rtc/send.hpp"
#include "security/meet_e2e.hpp"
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
  testsupport::TempDir dir{"od-meetrtc-home"};
  explicit Home(bool with_token) {
    if (!with_token) return;
    fs::create_directories(dir.path / ".config/vantora");
    (void)base::write_file_atomic(dir.path / ".config/vantora/account.json",
                                  "{\"user\":\"alice\",\"token\":\"tok-alice\",\"synced\":0}");
  }
};

class MeetMediaWorld : public ::testing::Test {
 protected:
  PrivateNetwork net;  // first: the relay and the programs run inside it
  testsupport::TempDir ca_dir{"od-meetrtc-ca"};
  testing_relay::TestCa ca{ca_dir.path};
  testing_relay::RelayProcess relay{{"--tls-cert", ca.cert.string(), "--tls-key", ca.key.string(), "--token",
                                     "alice:tok-alice", "--media", "10.77.0.1:0"}};

  void SetUp() override { ASSERT_TRUE(net.why.empty()) << net.why; }
  std::unique_ptr<Child> ondara(const Home& h, std::vector<std::string> args) const {
    args.insert(args.begin(), ONDARA_BUILD_DIR "/ondara");
    std::vector<std::string> env{"HOME=" + h.dir.path.string(), "VN_CONFIG=" + (h.dir.path / "cfg").string(),
                                 "VN_MEET=https://127.0.0.1:" + std::to_string(relay.port()),
                                 "SSL_CERT_FILE=" + ca.ca_cert.string(), "PATH=/usr/bin:/bin",
                                 std::string("VN_RTC_PROBE=") + rtctest::kNetnsProbe};
    return std::make_unique<Child>(std::move(args), std::move(env));
  }

  void meet(std::optional<std::string> key) {
    Home ha(true), hb(false);
    std::vector<std::string> a_args{"--meetton", "--create", "Ton", "--name", "Anna", "--seconds", "8"};
    if (key) a_args.insert(a_args.end(), {"--key", *key});
    auto a = ondara(ha, a_args);
    auto created = a->wait_for("created ");
    ASSERT_TRUE(created);
    auto welcome = a->wait_for("welcome ");
    ASSERT_TRUE(welcome);
    std::string a_id = field(*welcome, "you");
    std::vector<std::string> b_args{"--meetempfang", "--join", field(*created, "id"), field(*created, "pass"),
                                    "--name", "Bert", "--seconds", "6"};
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
