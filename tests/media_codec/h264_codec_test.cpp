/*
 * Runs the real x264 encoder and the libavcodec decoder against synthetic NV12 pictures. Pictures
 * go through an open encoder, the resulting packets are fed one at a time to process_input, and
 * the outcome is read from the decoder's own fields: picture, stride, padded height and visible
 * size. Other tests pin down how an encoder is chosen, which settings it derives, and how a
 * decoder copes with size changes and damaged data. Error and log texts are compared word for
 * word, so rewording a message means changing it here too.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "media/codec/h264_decoder.hpp"
#include "media/codec/h264_encoder.hpp"
#include "media/codec/h264_x264.hpp"
#include "tests/media_codec/h264_test_util.hpp"

namespace {

using h264::H264Decoder;
using h264::H264Encoder;
using h264::H264Packet;

// Googletest builds a new fixture for each test, so every test starts with its own LogDir and
// finds only its own messages in capture_log().
class H264Codec : public ::testing::Test {
 protected:
  h264_test::LogDir logs;
};

// Feeds the pictures in order and gathers the packets of all calls into one list. An encoding
// error is recorded as a non-fatal failure and ends the loop, so the result may be short; callers
// check its size before indexing.
std::vector<H264Packet> encode_all(H264Encoder& e, const std::vector<std::vector<uint8_t>>& pictures) {
  std::vector<H264Packet> out;
  for (const auto& p : pictures) {
    auto r = e.encode_nv12(p);
    EXPECT_TRUE(r) << r.error().text();
    if (!r) break;
    for (auto& pk : *r) out.push_back(std::move(pk));
  }
  return out;
}

// Pictures are made at the size the encoder reports, not the size asked for, because open() may
// round down. Each call opens its own encoder, so each stream starts with its own keyframe.
std::vector<H264Packet> moving_stream(uint32_t w, uint32_t h, uint32_t n) {
  auto e = H264Encoder::open(w, h, 30, 500'000);
  EXPECT_TRUE(e);
  std::vector<std::vector<uint8_t>> pics;
  for (uint32_t t = 0; t < n; ++t) pics.push_back(h264_test::moving_nv12(e->width(), e->height(), t));
  return encode_all(*e, pics);
}

TEST_F(H264Codec, UniformColourRoundTrips) {
  const uint32_t w = 176, h = 144;
  auto enc = H264Encoder::open(w, h, 30, 300'000);
  ASSERT_TRUE(enc) << enc.error().text();
  EXPECT_EQ(enc->name(), "x264");
  EXPECT_FALSE(enc->hardware());
  // Luma 81 with chroma 90 and 240: three distinct values, so swapped planes or a swapped chroma
  // pair would show up in the checks below.
  auto pic = h264_test::uniform_nv12(w, h, 81, 90, 240);
  auto packets = encode_all(*enc, std::vector<std::vector<uint8_t>>(8, pic));
  ASSERT_EQ(packets.size(), 8u);  // no look-ahead: one access unit per picture
  EXPECT_TRUE(packets[0].key);
  EXPECT_FALSE(packets[1].key);
  EXPECT_EQ(enc->frames(), 8u);

  auto dec = H264Decoder::open(w, h, false);
  ASSERT_TRUE(dec) << dec.error().text();
  int pictures = 0;
  for (const auto& p : packets) {
    auto r = h264::process_input(*dec, p.data);
    ASSERT_TRUE(r) << r.error().text();
    // Each call adds one if it produced a picture. Eight from eight packets means that the decoder
    // holds nothing back.
    pictures += *r;
  }
  EXPECT_EQ(pictures, 8);
  ASSERT_EQ(dec->visible_width(), w);
  ASSERT_EQ(dec->visible_height(), h);
  ASSERT_GE(dec->stride, w);
  ASSERT_GE(dec->picture.size(), size_t(dec->stride) * dec->height * 3 / 2);
  // The chroma plane starts after the full decoded height, counted in strides rather than visible
  // width. With a stride of 176 and 144 rows that is byte 25344.
  size_t stride = dec->stride, chroma = stride * dec->height;
  for (uint32_t r : {0u, h / 2, h - 1})
    for (uint32_t c : {0u, w / 2, w - 1}) EXPECT_NEAR(dec->picture[r * stride + c], 81, 3) << r << "," << c;
  // NV12 chroma has half as many rows, hence 0, 36 and 71 for a height of 144. Its bytes alternate
  // between the two components, and w / 2 = 88 is even, so it hits the first one and 89 the
  // second.
  for (uint32_t r : {0u, h / 4, h / 2 - 1}) {
    EXPECT_NEAR(dec->picture[chroma + r * stride + w / 2], 90, 3);
    EXPECT_NEAR(dec->picture[chroma + r * stride + w / 2 + 1], 240, 3);
  }
  std::string log = logs.capture_log();
  EXPECT_NE(log.find("h264 encoder: x264 (CPU, 176x144 @30 fps, 300 kbit/s)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("h264 decoder: libavcodec h264 (CPU, synchronous, low latency) 176x144\n"), std::string::npos);
}

// A side of 31 is refused, whichever side it is, while 33 is accepted and becomes 32.
TEST_F(H264Codec, OpenChecksSizeAndRoundsToEven) {
  auto small = H264Encoder::open(31, 720, 30, 1'000'000);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().text(), "resolution too small for H.264");
  EXPECT_FALSE(H264Encoder::open(720, 31, 30, 1'000'000));
  auto odd = H264Encoder::open(33, 33, 30, 1'000'000);
  ASSERT_TRUE(odd) << odd.error().text();
  EXPECT_EQ(odd->width(), 32u);
  EXPECT_EQ(odd->height(), 32u);
  // The keyframe interval follows the frame rate: 30 fps gives 120 pictures, four seconds' worth,
  // and the 0 fps case below gives 0.
  EXPECT_EQ(odd->settings().gop, 120u);
  EXPECT_EQ(odd->settings().b_pictures, 0u);

  // Needs 32*32*3/2 = 1536 bytes; one less fails, more is ignored.
  std::vector<uint8_t> buf(1535, 100);
  auto r = odd->encode_nv12(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "NV12 Puffer zu klein: 1535 < 1536");
  // A refused picture isn't counted, and the encoder stays usable for the next call.
  EXPECT_EQ(odd->frames(), 0u);
  buf.resize(5000, 100);
  EXPECT_TRUE(odd->encode_nv12(buf));

  auto zero_fps = H264Encoder::open(64, 64, 0, 200'000);
  ASSERT_TRUE(zero_fps);
  // With an interval of 0 the encoder must still open, give one packet per picture and start with
  // a keyframe.
  EXPECT_EQ(zero_fps->settings().gop, 0u);
  auto pk = encode_all(*zero_fps, std::vector<std::vector<uint8_t>>(3, h264_test::moving_nv12(64, 64, 1)));
  ASSERT_EQ(pk.size(), 3u);
  EXPECT_TRUE(pk[0].key);
}

// Candidates are tried in turn; one that fails leaves its reason in the log and the search moves
// on. Here two fail before x264 opens.
TEST_F(H264Codec, CandidatePassesLogFailuresAndFallBackToSoftware) {
  h264::EncoderPasses passes;
  passes.hardware.push_back({"Fake GPU MFT", [](const h264::EncoderSettings&) -> Result<std::unique_ptr<h264::EncoderBackend>> {
                               return base::fail("SetOutputType: not supported");
                             }});
  passes.software.push_back({"", [](const h264::EncoderSettings&) -> Result<std::unique_ptr<h264::EncoderBackend>> {
                               return base::fail("ActivateObject: no");
                             }});
  passes.software.push_back(h264::x264_candidate());
  auto e = H264Encoder::open_from(passes, 640, 360, 60, 2'000'000);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->name(), "x264");
  EXPECT_FALSE(e->hardware());
  std::string log = logs.capture_log();
  EXPECT_NE(log.find("h264 Fake GPU MFT faellt aus: SetOutputType: not supported\n"), std::string::npos) << log;
  EXPECT_NE(log.find("h264 MFT faellt aus: ActivateObject: no\n"), std::string::npos) << log;
  EXPECT_NE(log.find("h264 encoder: x264 (CPU, 640x360 @60 fps, 2000 kbit/s)"), std::string::npos) << log;

  // Without x264 just the two failing candidates remain. The caller then gets one general error;
  // the separate reasons appear in the log only.
  passes.software.pop_back();
  auto none = H264Encoder::open_from(passes, 640, 360, 60, 2'000'000);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "kein H.264 Encoder gefunden");
}

TEST_F(H264Codec, GpuPathsAreNotAvailable) {
  // The same error text reappears in the direct path's log line when no encoder there accepts
  // textures.
  auto g = H264Encoder::open_gpu(nullptr, 1920, 1080, 60, 8'000'000);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().text(), "no H.264 encoder with GPU binding");
  auto e = H264Encoder::open(64, 64, 30, 100'000);
  ASSERT_TRUE(e);
  auto r = e->encode_texture(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "this encoder does not accept textures");
}

TEST_F(H264Codec, ForcedKeyframesAndSharpMode) {
  const uint32_t w = 320, h = 192;
  auto e = H264Encoder::open(w, h, 30, 150'000);
  ASSERT_TRUE(e);
  // Encodes one picture and returns its single packet. The checks are EXPECT because ASSERT can't
  // be used in a lambda that returns a value; the empty packet keeps a missing one from being
  // dereferenced.
  auto frame = [&](uint32_t t) {
    auto r = e->encode_nv12(h264_test::moving_nv12(w, h, t));
    EXPECT_TRUE(r);
    EXPECT_EQ(r->size(), 1u);
    return r->empty() ? H264Packet{} : std::move(r->front());
  };
  // Both lambdas' pictures draw on this counter, so the motion runs on without a jump through all
  // phases of the test.
  uint32_t t = 0;
  EXPECT_TRUE(frame(t++).key);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(frame(t++).key);
  e->force_keyframe();
  auto plain_key = frame(t++);
  EXPECT_TRUE(plain_key.key);
  EXPECT_FALSE(frame(t++).key);  // forcing is one picture only

  // Sharp mode caps the quantiser: noisy pictures get far larger than the rate allows.
  std::mt19937 rng(3);
  // Adds 0 to 23 to every byte, wrapping at 256. The fixed seed gives the same noise on every run.
  auto noisy = [&] {
    auto p = h264_test::moving_nv12(w, h, t++);
    for (auto& b : p) b = uint8_t(b + rng() % 24);
    auto r = e->encode_nv12(p);
    EXPECT_TRUE(r && r->size() == 1);
    return r && !r->empty() ? r->front() : H264Packet{};
  };
  size_t plain = 0, sharp = 0;
  for (int i = 0; i < 6; ++i) (void)noisy();  // let the rate control settle
  for (int i = 0; i < 6; ++i) plain += noisy().data.size();
  e->boost_quality();
  EXPECT_EQ(e->settings().max_qp, 20u);
  // The keyframe that follows boost_quality() is taken out here, so that sharp sums six ordinary
  // pictures just as plain does. Counting it would inflate the comparison.
  EXPECT_TRUE(noisy().key);
  for (int i = 0; i < 6; ++i) sharp += noisy().data.size();
  EXPECT_GT(sharp, plain * 2) << plain << " vs " << sharp;
  // Lifting the cap restarts x264, so the next picture is a keyframe again.
  e->reset_quality();
  // 51 is the coarsest quantiser of 8-bit H.264, so this amounts to no cap.
  EXPECT_EQ(e->settings().max_qp, 51u);
  EXPECT_TRUE(frame(t++).key);
  EXPECT_FALSE(frame(t++).key);
}

TEST_F(H264Codec, DecoderReportsPaddedFrameAndVisibleSize) {
  // H.264 codes blocks of 16x16, so 180 rows need 12 block rows, or 192, and the last 12 rows are
  // padding. The width of 320 divides evenly.
  auto packets = moving_stream(320, 180, 3);
  ASSERT_EQ(packets.size(), 3u);
  struct Case {
    bool aperture;
    uint32_t req_w, req_h;
    uint32_t vis_w, vis_h;
  } cases[] = {
      {true, 640, 360, 320, 180},   // the stream's cropping wins over the request
      {false, 320, 180, 320, 180},  // requested size, capped by the frame size
      {false, 640, 360, 320, 192},  // a wrong request shows the padding rows
  };
  for (const auto& c : cases) {
    auto d = H264Decoder::open(c.req_w, c.req_h, c.aperture);
    ASSERT_TRUE(d);
    for (const auto& p : packets) ASSERT_TRUE(h264::process_input(*d, p.data));
    EXPECT_EQ(d->width, 320u);
    EXPECT_EQ(d->height, 192u);
    EXPECT_EQ(d->stride, 320u);
    // The buffer holds the whole padded frame in every case, 320 * 192 * 3 / 2 = 92160 bytes; only
    // the visible size depends on how the decoder was opened.
    EXPECT_EQ(d->picture.size(), 320u * 192 * 3 / 2);
    EXPECT_EQ(d->visible_width(), c.vis_w) << c.aperture << c.req_w;
    EXPECT_EQ(d->visible_height(), c.vis_h) << c.aperture << c.req_w;
  }
}

TEST_F(H264Codec, SizeChangeMidStreamFollowsTheStream) {
  auto a = moving_stream(320, 180, 2);
  auto b = moving_stream(640, 360, 2);
  // Opened with the stream's cropping in charge. Otherwise the visible size would stay capped at
  // the requested 320x180 after the switch.
  auto d = H264Decoder::open(320, 180, true);
  ASSERT_TRUE(d);
  for (const auto& p : a) ASSERT_TRUE(h264::process_input(*d, p.data));
  EXPECT_EQ(d->visible_width(), 320u);
  for (const auto& p : b) {
    auto r = h264::process_input(*d, p.data);
    ASSERT_TRUE(r) << r.error().text();
    // Both packets of the larger stream must give a picture, the first one included, so nothing is
    // lost at the change.
    EXPECT_TRUE(*r);
  }
  EXPECT_EQ(d->visible_width(), 640u);
  EXPECT_EQ(d->visible_height(), 360u);
  EXPECT_EQ(d->picture.size(), size_t(d->stride) * d->height * 3 / 2);
}

TEST_F(H264Codec, BadInputNeverBreaksTheDecoder) {
  auto packets = moving_stream(320, 180, 4);
  ASSERT_EQ(packets.size(), 4u);
  std::mt19937 rng(7);
  auto noise = [&](size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
  };
  // The first 40 bytes stay intact, so damage begins only after the start of the unit; from there
  // every seventh byte is altered.
  auto corrupt = packets[0].data;
  for (size_t i = 40; i < corrupt.size(); i += 7) corrupt[i] ^= 0x5a;
  auto truncated = std::vector<uint8_t>(packets[0].data.begin(), packets[0].data.begin() + packets[0].data.size() / 2);
  // Four MiB of noise behind a valid start code, so that it is taken up as a unit rather than
  // skipped while searching for one.
  auto oversized = noise(4 << 20);
  oversized[0] = oversized[1] = oversized[2] = 0;
  oversized[3] = 1;
  // The last two entries are intact pictures from the middle of the stream, given to a decoder
  // that hasn't seen the keyframe before them.
  std::vector<std::vector<uint8_t>> bad = {
      {}, {0, 0, 0, 1}, noise(100), truncated, corrupt, oversized, packets[1].data, packets[2].data};
  for (size_t i = 0; i < bad.size(); ++i) {
    // A new decoder for each case keeps the damage of one from influencing the next.
    auto d = H264Decoder::open(320, 180, false);
    ASSERT_TRUE(d);
    (void)h264::process_input(*d, bad[i]);  // an error or no picture, never a crash
    EXPECT_LE(d->picture.size(), size_t(d->stride) * d->height * 3 / 2 + 0) << i;
    // A keyframe afterwards gives pictures again.
    bool got = false;
    // Single packets may still fail here; one picture from the replayed stream is enough to show
    // recovery.
    for (const auto& p : packets) {
      auto r = h264::process_input(*d, p.data);
      if (r && *r) got = true;
    }
    EXPECT_TRUE(got) << "case " << i;
    EXPECT_EQ(d->visible_width(), 320u);
  }
}

}  // namespace
