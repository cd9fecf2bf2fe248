// The encoder thread's codec slot, key-picture rules and JPEG qualities.
#include <gtest/gtest.h>

#include "host/encoder_thread.hpp"
#include "media/codec/h264_decoder.hpp"
#include "media/codec/h264_x264.hpp"
#include "pipeline_fakes.hpp"

namespace {

using namespace pipetest;
using hostside::EncoderInput;

// Packed RGB, three equal bytes per pixel, so the picture is a grey ramp that repeats in each row.
// Equal arguments give identical bytes, which the tests use as an unchanged picture.
EncoderInput rgb(uint32_t w, uint32_t h, uint8_t shade) {
  EncoderInput in;
  in.width = w;
  in.height = h;
  in.pixels.resize(size_t{w} * h * 3);
  // i / 3 is the pixel index and % w its column, so column c holds shade + 3c modulo 256: with
  // shade 10, column 2 is 16 and column 127 wraps from 391 to 135.
  for (size_t i = 0; i < in.pixels.size(); ++i) in.pixels[i] = uint8_t(shade + (i / 3 % w) * 3);
  return in;
}

// NV12 is a full-size luma plane followed by half as many interleaved chroma bytes: 64x64 takes
// 4096 + 2048 = 6144. The chroma stays at the neutral 128, so the picture is grey; the loop then
// writes the luma plane alone.
EncoderInput nv12(uint32_t w, uint32_t h, uint8_t shade) {
  EncoderInput in;
  in.width = w;
  in.height = h;
  in.nv12 = true;
  in.pixels.assign(size_t{w} * h * 3 / 2, 128);
  for (size_t i = 0; i < size_t{w} * h; ++i) in.pixels[i] = uint8_t(shade + i % w);
  return in;
}

// Supplies a PictureEncoder with shared flags, a manual clock and recorders for whatever it
// reports. The callbacks capture this, so a rig must stay where it was built and outlive the
// encoder that uses them.
struct EncoderRig {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  Outbox out;
  std::vector<std::string> log_lines, statuses;
  std::vector<std::pair<float, float>> rates;
  int opens = 0;
  // Read at each open, so a test can change it midway; while it is empty, opens go through to
  // x264.
  std::function<bool(uint32_t)> open_fails;  // by width
  hostside::EncoderThreadArgs args;
  hostside::PicturePath path;

  explicit EncoderRig(hostside::EncoderSwitches sw = {}) {
    args.session_stop = flag();
    args.send = out.sink();
    args.capture_rect = std::make_shared<hostside::CaptureRect>();
    args.requested_monitor = byte();
    args.session_mode = byte();
    args.layer_wanted = flag();
    args.keyframe_request = flag();
    args.video_wanted = flag();
    args.watch = std::make_shared<hostside::PictureWatch>(clock->now());
    args.set_status = [this](std::string s) { statuses.push_back(std::move(s)); };
    args.set_rates = [this](float p, float k) { rates.emplace_back(p, k); };
    args.switches = sw;
    args.open_h264 = [this](uint32_t w, uint32_t h, uint32_t fps, uint32_t bitrate) -> Result<h264::H264Encoder> {
      // Counted before the failure check, so failed attempts show up in opens too.
      ++opens;
      if (open_fails && open_fails(w)) return base::fail("kein Encoder");
      // x264 is the sole candidate listed, so the codec under test does not depend on the
      // machine's graphics hardware.
      return h264::H264Encoder::open_from({{}, {h264::x264_candidate()}}, w, h, fps, bitrate);
    };
    args.log = [this](std::string_view l) { log_lines.emplace_back(l); };
    args.clock = clock;
    // Shares the rig's clock, so advancing it also moves the H.264 back-off time.
    path = hostside::PicturePath::create(clock, sw.h264_allowed());
  }
  bool logged(std::string_view part) const {
    return std::any_of(log_lines.begin(), log_lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  std::vector<proto::Video> videos() { return out.all<proto::Video>(); }
};

TEST(EncoderBitrate, ScalesWithTheAreaBetweenBaseAndTwentyMegabit) {
  EXPECT_EQ(hostside::encoder_bitrate(1920, 1080, 12'000'000), 12'000'000u);
  // The expected values fit a reference area of 2560x1440: 3440/2560 = 1.34375, times 12 Mbit
  // gives 16.125. 4K would be 2.25 times the base, 27 Mbit, and is capped at 20. Smaller areas,
  // zero included, stay at the base.
  EXPECT_EQ(hostside::encoder_bitrate(3440, 1440, 12'000'000), 16'125'000u);
  EXPECT_EQ(hostside::encoder_bitrate(3840, 2160, 12'000'000), 20'000'000u);
  EXPECT_EQ(hostside::encoder_bitrate(2560, 1440, 15'000'000), 15'000'000u);
  EXPECT_EQ(hostside::encoder_bitrate(0, 0, 12'000'000), 12'000'000u);
}

TEST(EncoderJpeg, WholePictureThenTilesThenNothing) {
  EncoderRig rig;
  hostside::PictureEncoder enc(rig.args, rig.path);
  ASSERT_TRUE(enc.encode(rgb(128, 64, 10)));
  // An identical picture still returns true but sends nothing, which is why two messages are
  // expected after three pictures.
  ASSERT_TRUE(enc.encode(rgb(128, 64, 10)));
  auto changed = rgb(128, 64, 10);
  // These 192 bytes are the first 64 pixels of the top row. They held at most 10 + 63 * 3 = 199,
  // so each one changes, and a single tile has to cover them.
  for (size_t i = 0; i < 64 * 3; ++i) changed.pixels[i] = 250;  // top-left corner
  ASSERT_TRUE(enc.encode(changed));
  ASSERT_EQ(rig.out.msgs.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<proto::Frame>(rig.out.msgs[0]));
  ASSERT_TRUE(std::holds_alternative<proto::Tiles>(rig.out.msgs[1]));
  EXPECT_EQ(std::get<proto::Tiles>(rig.out.msgs[1]).tiles.size(), 1u);
  EXPECT_EQ(enc.jpeg()->quality_full, 68);
  EXPECT_EQ(enc.jpeg()->quality_tiles, 78);
}

TEST(EncoderJpeg, GameModeLowersTheQualitiesAndSendsAWholePicture) {
  EncoderRig rig;
  hostside::PictureEncoder enc(rig.args, rig.path);
  ASSERT_TRUE(enc.encode(rgb(128, 64, 10)));
  rig.args.session_mode->store(1);
  // The pixels are the same as before, so the second whole Frame can come only from the mode
  // change.
  ASSERT_TRUE(enc.encode(rgb(128, 64, 10)));
  EXPECT_EQ(enc.jpeg()->quality_full, 48);
  EXPECT_EQ(enc.jpeg()->quality_tiles, 55);
  EXPECT_EQ(rig.out.count<proto::Frame>(), 2u);
}

TEST(EncoderJpeg, KeyFrameRequestAndRebuildSendTheWholePictureAgain) {
  EncoderRig rig;
  hostside::PictureEncoder enc(rig.args, rig.path);
  ASSERT_TRUE(enc.encode(rgb(128, 64, 10)));
  // All three pictures are identical; without the two requests, the second and third would send
  // nothing. The encoder also clears each flag, or it would keep sending whole pictures.
  rig.args.keyframe_request->store(true);
  ASSERT_TRUE(enc.encode(rgb(128, 64, 10)));
  EXPECT_FALSE(rig.args.keyframe_request->load()) << "the request is taken";
  rig.path.rebuild_request->store(true);
  ASSERT_TRUE(enc.encode(rgb(128, 64, 10)));
  EXPECT_FALSE(rig.path.rebuild_request->load());
  EXPECT_EQ(rig.out.count<proto::Frame>(), 3u);
}

TEST(EncoderJpeg, NoDeltaSendsOnlyWholePicturesAndNeverOpensH264) {
  hostside::EncoderSwitches sw;
  sw.no_delta = true;
  EncoderRig rig(sw);
  rig.args.video_wanted->store(true);
  hostside::PictureEncoder enc(rig.args, rig.path);
  EXPECT_TRUE(rig.path.health->jpeg_now()) << "the capture loop must see H.264 as unusable";
  // With tiles allowed, the second and third of these identical pictures would send nothing; here
  // each one becomes a Frame.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(enc.encode(rgb(128, 64, 10)));
  ASSERT_TRUE(enc.encode(nv12(64, 64, 10)));  // would be lost: nothing is sent for it
  EXPECT_EQ(rig.opens, 0);
  EXPECT_EQ(rig.out.count<proto::Frame>(), 3u);
  // The total equals the Frame count, so neither Tiles nor Video slipped out.
  EXPECT_EQ(rig.out.msgs.size(), 3u);
}

// The messages riding with a picture go out right before its first packet, or on their
// own when the picture yields none; each such picture is counted once.
TEST(EncoderAhead, RidingMessagesGoFirstAndAreCountedAlsoWithoutAPacket) {
  EncoderRig rig;
  rig.args.video_wanted->store(true);
  hostside::PictureEncoder enc(rig.args, rig.path);
  // The x of the one rectangle serves as a label, so the checks can tell the messages apart and
  // see their order.
  auto damage = [](uint16_t x) { return proto::encode(proto::Damage{64, 32, {{x, 0, 4, 4}}}); };
  auto in = nv12(64, 32, 10);
  in.ahead = {damage(1), damage(2)};
  ASSERT_TRUE(enc.encode(std::move(in)));
  ASSERT_EQ(rig.out.msgs.size(), 3u);
  EXPECT_EQ(std::get<proto::Damage>(rig.out.msgs[0]).rects[0].x, 1);
  EXPECT_EQ(std::get<proto::Damage>(rig.out.msgs[1]).rects[0].x, 2);
  EXPECT_TRUE(std::holds_alternative<proto::Video>(rig.out.msgs[2]));
  // Two messages rode along, but the count goes up per picture, not per message.
  EXPECT_EQ(rig.path.pictures->ahead_sent_count(), 1u);

  ASSERT_TRUE(enc.encode(nv12(64, 32, 10)));
  EXPECT_EQ(rig.path.pictures->ahead_sent_count(), 1u) << "a picture with nothing riding is not counted";

  // Video off: an NV12 picture cannot be sent, what rides with it still goes.
  rig.args.video_wanted->store(false);
  // This empties the recorded messages but not the ahead count, which goes on from 1 to 2 below.
  rig.out.clear();
  in = nv12(64, 32, 10);
  in.ahead = {damage(3)};
  ASSERT_TRUE(enc.encode(std::move(in)));
  ASSERT_EQ(rig.out.msgs.size(), 1u);
  EXPECT_EQ(std::get<proto::Damage>(rig.out.msgs[0]).rects[0].x, 3);
  EXPECT_EQ(rig.path.pictures->ahead_sent_count(), 2u);
}

TEST(EncoderH264, TheStreamStartsWithAKeyPacketThatDecodes) {
  EncoderRig rig;
  rig.args.video_wanted->store(true);
  hostside::PictureEncoder enc(rig.args, rig.path);
  for (uint8_t i = 0; i < 10; ++i) ASSERT_TRUE(enc.encode(nv12(64, 64, uint8_t(i * 5))));
  ASSERT_TRUE(enc.holds_h264());
  EXPECT_EQ(enc.h264()->settings().bitrate, 12'000'000u);
  EXPECT_EQ(rig.statuses.back(), "Video: H.264 x264 (CPU) 64x64");
  auto v = rig.videos();
  // One packet per picture: the encoder must not hold any back.
  ASSERT_EQ(v.size(), 10u);
  EXPECT_TRUE(v[0].key);
  for (size_t i = 1; i < v.size(); ++i) EXPECT_FALSE(v[i].key) << "no forced key frames while in sync: " << i;
  // Here 2 marks the encoder thread as the source of the viewer's stream; a later test stores 1
  // for the direct path.
  EXPECT_EQ(rig.path.video_source->load(), 2);
  auto dec = h264::H264Decoder::open(64, 64, false);
  ASSERT_TRUE(dec);
  int pictures = 0;
  for (const auto& p : v) {
    auto r = h264::process_input(*dec, p.data);
    ASSERT_TRUE(r) << r.error().text();
    pictures += *r;
  }
  // The decoder may still be holding the last picture when the input ends, so one may be missing.
  EXPECT_GE(pictures, 9);
}

TEST(EncoderH264, RgbPicturesAreConvertedAndARequestForcesAKeyFrame) {
  EncoderRig rig;
  rig.args.video_wanted->store(true);
  hostside::PictureEncoder enc(rig.args, rig.path);
  ASSERT_TRUE(enc.encode(rgb(64, 64, 10)));
  ASSERT_TRUE(enc.encode(rgb(64, 64, 20)));
  rig.args.keyframe_request->store(true);
  ASSERT_TRUE(enc.encode(rgb(64, 64, 30)));
  auto v = rig.videos();
  ASSERT_EQ(v.size(), 3u);
  EXPECT_TRUE(v[0].key);
  EXPECT_FALSE(v[1].key);
  EXPECT_TRUE(v[2].key);
}

TEST(EncoderH264, AfterTheDirectPathTheFirstPacketSentIsAKeyPacket) {
  EncoderRig rig;
  rig.args.video_wanted->store(true);
  hostside::PictureEncoder enc(rig.args, rig.path);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(enc.encode(nv12(64, 64, uint8_t(i))));
  rig.path.video_source->store(1);  // the direct path sent the viewer's stream meanwhile
  rig.out.clear();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(enc.encode(nv12(64, 64, uint8_t(40 + i))));
  auto v = rig.videos();
  // What is fixed is that the first packet sent is a key packet and not how many the three
  // pictures yield, since the viewer's decoder last followed another stream.
  ASSERT_FALSE(v.empty());
  EXPECT_TRUE(v[0].key);
  EXPECT_EQ(rig.path.video_source->load(), 2);
}

TEST(EncoderH264, OpenFailureStepsTheWidthDownOrBacksOffToJpeg) {
  EncoderRig rig;
  rig.open_fails = [](uint32_t) { return true; };
  rig.args.video_wanted->store(true);
  hostside::PictureEncoder enc(rig.args, rig.path);
  ASSERT_TRUE(enc.encode(rgb(2560, 64, 10)));
  // A failure at 2560 wide lowers the width cap to 1920 instead of starting the back-off. Failing
  // again at 1920 is what switches to JPEG.
  EXPECT_EQ(rig.path.health->width_cap.load(), 1920);
  EXPECT_FALSE(rig.path.health->jpeg_now());
  EXPECT_TRUE(rig.logged("h264 geht nicht (2560x64): kein Encoder"));
  EXPECT_EQ(rig.out.count<proto::Frame>(), 1u) << "this picture goes the JPEG way";

  ASSERT_TRUE(enc.encode(nv12(1920, 64, 10)));
  EXPECT_TRUE(rig.path.health->jpeg_now());
  // The manual clock has not moved yet, so this is 0 plus a 5 s back-off in milliseconds.
  EXPECT_EQ(rig.path.health->retry_at.load(), 5000u);
  EXPECT_EQ(rig.out.msgs.size(), 1u) << "an NV12 picture is lost";
  const int opens = rig.opens;
  ASSERT_TRUE(enc.encode(rgb(1920, 64, 10)));
  EXPECT_EQ(rig.opens, opens) << "no new attempt during the back-off";
  // Lands exactly on retry_at, so the new attempt must be allowed at that moment and not just
  // after it.
  rig.clock->advance(5s);
  rig.open_fails = nullptr;
  ASSERT_TRUE(enc.encode(nv12(64, 64, 10)));
  EXPECT_TRUE(enc.holds_h264());
}

TEST(EncoderH264, VideoOffDropsTheEncoderAndTheFirstJpegIsWhole) {
  EncoderRig rig;
  rig.args.video_wanted->store(true);
  hostside::PictureEncoder enc(rig.args, rig.path);
  ASSERT_TRUE(enc.encode(rgb(128, 64, 10)));
  ASSERT_TRUE(enc.holds_h264());
  rig.args.video_wanted->store(false);
  // The same pixels already went out as video, but the JPEG side has no earlier picture to compare
  // with, so it must send a Frame. The one changed pixel after that then goes as Tiles.
  ASSERT_TRUE(enc.encode(rgb(128, 64, 10)));
  EXPECT_FALSE(enc.holds_h264());
  auto changed = rgb(128, 64, 10);
  changed.pixels[0] = 255;
  ASSERT_TRUE(enc.encode(changed));
  EXPECT_EQ(rig.out.count<proto::Frame>(), 1u);
  EXPECT_EQ(rig.out.count<proto::Tiles>(), 1u);
}

TEST(EncoderH264, ModeOrSizeChangesReopenTheEncoder) {
  EncoderRig rig;
  rig.args.video_wanted->store(true);
  hostside::PictureEncoder enc(rig.args, rig.path);
  ASSERT_TRUE(enc.encode(nv12(64, 64, 1)));
  ASSERT_TRUE(enc.encode(nv12(64, 64, 2)));
  EXPECT_EQ(rig.opens, 1);
  rig.args.session_mode->store(1);
  ASSERT_TRUE(enc.encode(nv12(64, 64, 3)));
  EXPECT_EQ(rig.opens, 2);
  // Mode 1 raises the base bitrate from 12 to 15 Mbit, and 64x64 is small enough to get the base
  // itself.
  EXPECT_EQ(enc.h264()->settings().bitrate, 15'000'000u);
  ASSERT_TRUE(enc.encode(nv12(96, 64, 4)));
  EXPECT_EQ(rig.opens, 3);
  EXPECT_EQ(rig.videos().back().width, 96u);
  // A reopened encoder starts a new stream, so its first packet has to be a key packet.
  EXPECT_TRUE(rig.videos().back().key);
}

TEST(EncoderStats, RatesAreStoredAboutOncePerSecondAndLogLinesStopAfterTwelveSeconds) {
  EncoderRig rig;
  hostside::PictureEncoder enc(rig.args, rig.path);
  for (int s = 0; s < 15; ++s) {
    for (int i = 0; i < 10; ++i) {
      // Neighbouring pictures differ in shade, also across the turn of a second, so none is
      // skipped as unchanged. The highest shade is 9 * 20 + 14 = 194.
      ASSERT_TRUE(enc.encode(rgb(64, 32, uint8_t(i * 20 + s))));
      rig.clock->advance(100ms);
    }
  }
  EXPECT_GE(rig.rates.size(), 14u);
  // Ten pictures at 100 ms steps make 10 per second. The second entry is checked, not the first.
  EXPECT_NEAR(rig.rates[1].first, 10.0f, 0.5f);
  const auto lines = std::count_if(rig.log_lines.begin(), rig.log_lines.end(),
                                   [](const std::string& l) { return l.rfind("encoder: ", 0) == 0; });
  // The loop covers 15 s, so at one line per second an unlimited log would exceed the upper bound
  // of 12.
  EXPECT_GE(lines, 10);
  EXPECT_LE(lines, 12);
}

TEST(EncoderThread, EndsAndStopsTheSessionWhenNoScreenOpens) {
  EncoderRig rig;
  rig.args.world.open = [](bool, unsigned) -> hostside::CapturerPtr { return nullptr; };
  rig.args.world.log = [](std::string_view) {};
  // Runs on the test's own thread and has to return by itself; a loop that never ended would hang
  // the test here.
  hostside::encoder_thread(rig.args);
  EXPECT_TRUE(rig.args.session_stop->load());
  EXPECT_EQ(rig.statuses, (std::vector<std::string>{"Kein Bildschirm gefunden"}));
}

TEST(EncoderThread, AClosedOutgoingChannelEndsTheSession) {
  EncoderRig rig;
  // The sink now returns false without decoding or storing anything, which is how the sender
  // learns that the channel is gone.
  rig.out.closed = true;
  auto screen = std::make_shared<Screen>();
  rig.args.world.open = [&](bool, unsigned) -> hostside::CapturerPtr {
    auto c = std::make_unique<ScriptCapturer>("dxgi", screen, rig.clock);
    // Each grab delivers a new picture, so there is something to send and the closed sink gets
    // noticed.
    c->fallback = GrabOutcome::NewFrame;
    return c;
  };
  rig.args.world.log = [](std::string_view) {};
  rig.args.loop_settings.no_direct = true;
  hostside::encoder_thread(rig.args);
  EXPECT_TRUE(rig.args.session_stop->load());
}

}  // namespace
