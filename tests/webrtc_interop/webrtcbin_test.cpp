// Our transport against GStreamer's webrtcbin, both in this process, in a private network:
// webrtcbin answers our offer, ICE and DTLS-SRTP come up, Opus and H.264 flow both ways.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

#include "media/codec/h264_decoder.hpp"
#include "media/codec/meet_video.hpp"
#include "meet/rtc/meetrtc.hpp"
#include "meet/rtc/send.hpp"
#include "tests/meet_rtc/netns.hpp"
#include "tests/webrtc_interop/webrtcbin.hpp"
#include "webrtc/sdp.hpp"

namespace {

using interop::tone_hz;
using namespace std::chrono_literals;
using meetrtc::RtcEvent;
using Clock = std::chrono::steady_clock;

constexpr int kTheirTone = 660;

void picture(std::vector<uint8_t>& nv12, uint32_t w, uint32_t h, uint64_t n) {
  nv12.resize(size_t(w) * h * 3 / 2);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) nv12[size_t(y) * w + x] = uint8_t((x + y + n * 4) & 0xFF);
  for (size_t i = size_t(w) * h; i < nv12.size(); ++i) nv12[i] = 128;
}

// Our side: the meeting transport fed with the test tone and x264 pictures on camera and screen.
struct Ours {
  meetrtc::MeetRtc rtc;
  std::optional<meetvideo::VideoEncoder> camera, screen;
  std::vector<RtcEvent> events;
  std::vector<int16_t> voice;
  float phase = 0;
  uint64_t n = 0;
  Clock::time_point next_voice = Clock::now(), next_picture = Clock::now();
  std::vector<uint8_t> nv12;
  bool send_video = true;

  explicit Ours(meetrtc::StartOptions options = {}) {
    auto r = meetrtc::start(std::nullopt, std::move(options));
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    if (r) rtc = std::move(*r);
    auto c = meetvideo::VideoEncoder::create(320, 240, 15, 300'000);
    auto s = meetvideo::VideoEncoder::create(640, 360, 15, 500'000);
    EXPECT_TRUE(c && s);
    if (c) camera.emplace(std::move(*c));
    if (s) screen.emplace(std::move(*s));
  }
  void step() {
    auto now = Clock::now();
    while (next_voice <= now) {
      rtc.voice_tx.send(meetrtc::test_tone_frame(phase));
      next_voice += 20ms;
    }
    if (send_video && next_picture <= now && camera && screen) {
      next_picture += 66ms;
      ++n;
      for (auto* enc : {&*camera, &*screen}) {
        picture(nv12, enc->width, enc->height, n);
        if (auto packets = enc->encode_nv12(nv12))
          for (auto& p : *packets) (enc == &*camera ? rtc.camera_tx : rtc.screen_tx).send(std::move(p.data));
      }
    }
    while (auto e = rtc.events.try_recv()) {
      if (auto* v = std::get_if<RtcEvent::Voice>(&e->v)) voice.insert(voice.end(), v->samples.begin(), v->samples.end());
      if (auto* k = std::get_if<RtcEvent::KeyframeRequest>(&e->v)) (k->screen ? screen : camera)->encoder.force_keyframe();
      events.push_back(std::move(*e));
    }
  }
  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      step();
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (auto& e : events)
      if (auto* x = std::get_if<T>(&e.v)) out.push_back(*x);
    return out;
  }
  bool connected() const { return !all<RtcEvent::Connected>().empty(); }
};

class Webrtcbin : public ::testing::Test {
 protected:
  void SetUp() override {
    auto why = rtctest::enter_private_network();
    ASSERT_TRUE(why.empty()) << why;
    why = rtctest::add_link_address();
    ASSERT_TRUE(why.empty()) << why;
  }
};

// Connects `ours` with a fresh webrtcbin; the answer is handed in as the meeting side would.
std::string connect(Ours& ours, interop::Webrtcbin& theirs, const std::function<void(std::string&)>& edit = {}) {
  if (!theirs.error.empty()) return theirs.error;
  auto answer = theirs.answer(ours.rtc.offer_sdp);
  if (!answer) return theirs.error;
  if (edit) edit(*answer);
  ours.rtc.commands.send(meetrtc::RtcCommand{meetrtc::RtcCommand::Answer{*answer}});
  return {};
}

TEST_F(Webrtcbin, AnswersOurOfferAndVoiceAndPicturesFlowBothWays) {
  Ours ours;
  interop::Webrtcbin theirs(kTheirTone, 100000);
  auto why = connect(ours, theirs);
  ASSERT_TRUE(why.empty()) << why;
  ASSERT_TRUE(ours.run_until([&] {
    auto got = theirs.received();
    return ours.connected() && ours.voice.size() >= 48000 * 2 && ours.all<RtcEvent::Video>().size() >= 20 &&
           got.audio.size() >= 48000 * 2 && got.pictures[320] >= 10 && got.pictures[640] >= 10;
  })) << "connected " << ours.connected() << ", voice " << ours.voice.size() << ", video "
      << ours.all<RtcEvent::Video>().size() << ", webrtcbin audio " << theirs.received().audio.size()
      << ", pictures 320: " << theirs.received().pictures[320] << ", 640: " << theirs.received().pictures[640];

  // Both tones arrive at their frequency.
  EXPECT_NEAR(tone_hz(ours.voice), kTheirTone, 5);
  EXPECT_NEAR(tone_hz(theirs.received().audio), 440, 5);
  auto st = meetrtc::read_stats(*ours.rtc.stats);
  EXPECT_TRUE(st.verbunden);
  EXPECT_GT(st.empfangen, 50u);
  EXPECT_GT(st.gesendet, 50u);

  // webrtcbin's pictures come on one m-line as whole access units: libavcodec decodes them
  // from the first keyframe on, and only access units flagged as keyframes start a fresh decoder.
  auto video = ours.all<RtcEvent::Video>();
  std::string mid;
  auto decoder = h264::H264Decoder::open(320, 240, false);
  ASSERT_TRUE(decoder);
  int decoded = 0, keyframes = 0;
  bool started = false;
  for (auto& v : video) {
    EXPECT_EQ(v.codec, "H264");
    keyframes += v.keyframe;
    started = started || v.keyframe;
    if (started) {
      auto r = h264::process_input(*decoder, v.data);
      ASSERT_TRUE(r) << r.error().text();
      decoded += *r;
    }
    auto fresh = h264::H264Decoder::open(320, 240, false);
    ASSERT_TRUE(fresh);
    auto alone = h264::process_input(*fresh, v.data);
    EXPECT_EQ(alone && *alone, v.keyframe);
  }
  EXPECT_GE(keyframes, 1);
  EXPECT_GE(decoded, int(video.size()) - 3);
  EXPECT_EQ(decoder->visible_width(), 320u);
  EXPECT_EQ(decoder->visible_height(), 240u);

  // webrtcbin's picture loss indication on our screen line gives a keyframe request for the
  // screen (and none for the camera); the keyframe we then send arrives there. (webrtcbin 1.22
  // does not ask on a line it also sends on: the caps of that payload type lack the feedback.)
  int before = theirs.received().keyframes[ours.rtc.mid_screen];
  ours.events.clear();
  theirs.request_keyframe(ours.rtc.mid_screen);
  ASSERT_TRUE(ours.run_until([&] {
    return !ours.all<RtcEvent::KeyframeRequest>().empty() &&
           theirs.received().keyframes[ours.rtc.mid_screen] > before;
  }, 10s)) << "requests " << ours.all<RtcEvent::KeyframeRequest>().size();
  for (auto& k : ours.all<RtcEvent::KeyframeRequest>()) EXPECT_TRUE(k.screen);

  // Held pictures: after the pause a picture without keyframe makes us ask, and webrtcbin's
  // encoder (keyframes only on request here) sends one.
  theirs.hold_video(true);
  ours.run_until([] { return false; }, 2s);
  int sent_before = theirs.received().sent_keyframes;
  ours.events.clear();
  theirs.hold_video(false);
  ASSERT_TRUE(ours.run_until([&] {
    for (auto& v : ours.all<RtcEvent::Video>())
      if (v.keyframe) return true;
    return false;
  }, 10s));
  EXPECT_GT(theirs.received().sent_keyframes, sent_before);
  EXPECT_FALSE(ours.all<RtcEvent::Video>().front().keyframe);

  // webrtcbin's renegotiation offer is answered through our transport's outbox.
  auto offer = theirs.offer();
  ASSERT_TRUE(offer);
  ours.rtc.commands.send(meetrtc::RtcCommand{meetrtc::RtcCommand::Offer{*offer}});
  std::optional<std::string> answer;
  ASSERT_TRUE(ours.run_until([&] { return bool(answer = meetrtc::take_answer(ours.rtc)); }, 5s));
  EXPECT_EQ(theirs.accept_answer(*answer), "");
  EXPECT_TRUE(theirs.stable());
  size_t voice_before = ours.voice.size();
  int pictures_before = theirs.received().pictures[320];
  ASSERT_TRUE(ours.run_until([&] {
    return ours.voice.size() > voice_before + 48000 && theirs.received().pictures[320] > pictures_before + 10;
  }, 10s)) << "voice " << ours.voice.size() - voice_before << ", pictures in webrtcbin "
           << theirs.received().pictures[320] - pictures_before;
  for (auto& n : ours.all<RtcEvent::Notice>()) ADD_FAILURE() << n.text;
  EXPECT_TRUE(ours.all<RtcEvent::Ended>().empty());
}

class WebrtcbinProfile : public Webrtcbin, public ::testing::WithParamInterface<webrtc::SrtpProfile> {};

// webrtcbin 1.22 offers only AES-CM with HMAC-SHA1 in its use_srtp: forced to that profile
// media flow; forced to a GCM profile (which our own peers use, see the layer tests) the
// transport ends clearly instead of running without protection.
TEST_P(WebrtcbinProfile, AForcedSrtpProfileComesUpOrEndsClearly) {
  meetrtc::StartOptions options;
  options.srtp_profiles = {GetParam()};
  Ours ours(options);
  ours.send_video = false;
  interop::Webrtcbin theirs(kTheirTone, 30);
  auto why = connect(ours, theirs);
  ASSERT_TRUE(why.empty()) << why;
  if (GetParam() == webrtc::SrtpProfile::Aes128CmSha1_80) {
    ASSERT_TRUE(ours.run_until([&] {
      return ours.connected() && ours.voice.size() >= 48000 && theirs.received().audio.size() >= 48000 &&
             !ours.all<RtcEvent::Video>().empty();
    })) << "connected " << ours.connected() << ", ended "
        << (ours.all<RtcEvent::Ended>().empty() ? "" : ours.all<RtcEvent::Ended>().front().text);
    return;
  }
  ASSERT_TRUE(ours.run_until([&] { return !ours.all<RtcEvent::Ended>().empty(); }, 30s));
  EXPECT_EQ(ours.all<RtcEvent::Ended>().front().text, "DTLS: no common SRTP profile");
  EXPECT_FALSE(ours.connected());
  EXPECT_TRUE(ours.voice.empty());
  EXPECT_TRUE(theirs.received().audio.empty());
}

INSTANTIATE_TEST_SUITE_P(Profiles, WebrtcbinProfile,
                         ::testing::Values(webrtc::SrtpProfile::Aes128CmSha1_80, webrtc::SrtpProfile::AeadAes128Gcm,
                                           webrtc::SrtpProfile::AeadAes256Gcm),
                         [](const auto& info) { return std::string(webrtc::profile_name(info.param).substr(5)); });

TEST_F(Webrtcbin, AFingerprintThatDiffersGivesNoMediaAndAClearEnd) {
  Ours ours;
  interop::Webrtcbin theirs(kTheirTone, 30);
  auto why = connect(ours, theirs, [](std::string& answer) {
    auto at = answer.find("a=fingerprint:sha-256 ");
    ASSERT_NE(at, std::string::npos);
    char& c = answer[at + 22];
    c = c == 'A' ? 'B' : 'A';
  });
  ASSERT_TRUE(why.empty()) << why;
  ASSERT_TRUE(ours.run_until([&] { return !ours.all<RtcEvent::Ended>().empty(); }, 30s));
  EXPECT_NE(ours.all<RtcEvent::Ended>().front().text.find("fingerprint"), std::string::npos)
      << ours.all<RtcEvent::Ended>().front().text;
  EXPECT_FALSE(ours.connected());
  EXPECT_TRUE(ours.voice.empty());
  EXPECT_EQ(theirs.received().audio.size(), 0u);
}

}  // namespace
