// `ondara --meetton` and `ondara --meetempfang` in one meeting through a loopback od-relay
// with its media side, in a private network namespace: the tone and the pictures of
// both tracks arrive, attributed to the sender, sealed end to end or not, and each side's
// transport ends before it reports.
#include <gtest/gtest.h>

#include "meet/cli_media.hpp"
#include "media/codec/colour_convert.hpp"
#include "media/codec/meet_video.hpp"
#include "meet/rtc/send.hpp"
#include "security/meet_e2e.hpp"
#include "tests/meet_rtc/media_world.hpp"
#include "tests/meet_rtc/shaped_meeting.hpp"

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
      EXPECT_EQ(field(*line, "codec"), "H264") << *line;
      EXPECT_EQ(field(*line, "count"), field(*line, "decoded")) << "pictures are what was decoded: " << *line;
    }
    EXPECT_EQ(field(*camera, "screen"), "0");
    EXPECT_EQ(field(*camera, "size"), "320x240");
    EXPECT_EQ(field(*screen, "screen"), "1");
    EXPECT_EQ(field(*screen, "size"), "640x360");
    // Leaving waits for the transport's last event, so it comes before the result.
    EXPECT_EQ(b->wait_for("ended "), "ended text=");
    EXPECT_TRUE(b->wait_for("result ok"));
    EXPECT_EQ(a->wait_for("ended ", 20s), "ended text=");
    auto sent = a->wait_for("result ", 20s);
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, "result ok");
  }
};

TEST_F(MeetMediaWorld, ToneAndPicturesArriveThroughTheRelayUnsealed) { meet(std::nullopt); }

TEST_F(MeetMediaWorld, ToneAndPicturesArriveThroughTheRelaySealedEndToEnd) {
  meet(meete2e::E2eKey::random().to_base64url());
}

// On an uplink shaped to 1 Mbit/s behind a 1 s queue the pictures keep coming and the
// queue never stands: a sender that sent past the path's rate would fill it to its second.
// How low the delay stays is the picture-delay benchmark's figure (bench/meet).
using MeetMediaShaped = rtctest::ShapedMeeting;

TEST_F(MeetMediaShaped, OnAOneMegabitUplinkPicturesKeepComingAndThePathsQueueNeverFills) {
  auto delays = delays_of_one_meeting();
  ASSERT_EQ(delays.size(), 2u) << "no pictures with stamps on both tracks";
  for (const auto& d : delays) std::printf("%s\n", d.c_str());
  for (const auto& d : delays) {
    SCOPED_TRACE(d);
    EXPECT_EQ(field(d, "unread"), "0");
    // Ten pictures a second for the 10 s or so after the first three, less those the pacer
    // dropped (the encoders make more than the path carries): enough to judge.
    EXPECT_GE(std::stoi(field(d, "after3s")), 30);
    EXPECT_LT(std::stoi(field(d, "median_after3s_ms")), 200);
    EXPECT_LT(std::stoi(field(d, "max_after3s_ms")), 1000);
  }
  // The sender's pictures really went through the shaped path.
  EXPECT_GT(rtctest::shaped_bytes(), 500'000);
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

TEST(MeetMediaCli, APictureStampSurvivesTheEncoderAndDecoderAndABrokenOneIsRefused) {
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{320, 240}, {640, 360}}) {
    auto enc = meetvideo::VideoEncoder::create(w, h, 10, 300'000);
    ASSERT_TRUE(enc) << enc.error().text();
    meetvideo::VideoReceiver rx(h264::nv12_to_rgba);
    std::vector<uint8_t> nv12(size_t(w) * h * 3 / 2);
    const uint32_t values[] = {0, 1, 0x80000000u, 0xFFFFFFFFu, 123456789u, 0x5A5A5A5Au};
    for (uint32_t v : values) {
      for (size_t i = 0; i < nv12.size(); ++i) nv12[i] = uint8_t(i * 7 + v);  // a busy picture around it
      cli_meet::stamp_picture(nv12, w, h, v);
      auto packets = enc->encode_nv12(nv12);
      ASSERT_TRUE(packets);
      for (auto& p : *packets) rx.decode(1, p.data);
      ASSERT_TRUE(rx.pictures.count(1));
      const auto& pic = rx.pictures.at(1);
      EXPECT_EQ(cli_meet::read_stamp(pic.rgba, pic.width, pic.height), v) << w << "x" << h;
    }
    // One block flipped: the check bits refuse it; too small a picture holds none.
    auto pic = rx.pictures.at(1);
    for (uint32_t y = 0; y < 16; ++y)
      for (uint32_t x = 16 * 3; x < 16 * 4; ++x)
        for (int c = 0; c < 3; ++c) pic.rgba[(size_t(y) * pic.width + x) * 4 + c] ^= 0xFF;
    EXPECT_EQ(cli_meet::read_stamp(pic.rgba, pic.width, pic.height), std::nullopt);
    EXPECT_EQ(cli_meet::read_stamp(pic.rgba, 160, 120), std::nullopt);
  }
}

}  // namespace
