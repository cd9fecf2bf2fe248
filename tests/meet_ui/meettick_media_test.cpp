// Video rates and camera level, the avatar picture (probe pixels worked out from the
// drawing rules by hand) and the screen-share sending of the meeting tick.
#include <gtest/gtest.h>

#include <cmath>

#include "media/bgeffect/campipe.hpp"
#include "media/codec/meetcam_camera.hpp"
#include "meet/media/share.hpp"
#include "meet/rtc/receive.hpp"
#include "meettick_rig.hpp"

namespace {

using namespace std::chrono_literals;
using ticktest::json;
using ticktest::TickRig;
using meetui::RateSplit;
using meetschirm::CropRect;

// ---- rates ----

TEST(RateSplit, SharesTheEstimateBetweenCameraAndScreen) {
  // The cases follow from S = 0.85 x E - 64,000, not below 0. With both videos the camera gets 30
  // % and the screen 70 %: E = 1,000,000 gives S = 786,000, so 235,800 and 550,200. The camera is
  // then held within 150,000 to 1,500,000 and the screen within 300,000 to 2,500,000. A video that
  // is off gets its default, 700,000 or 1,500,000. The third value equals the camera's, except
  // that it is 0 without an estimate.
  struct Case {
    uint64_t estimate;
    bool camera, sharing;
    RateSplit want;
  } cases[] = {
      {1'000'000, true, true, {235'800, 550'200, 235'800}},
      {100'000, true, false, {150'000, 1'500'000, 150'000}},
      {2'000'000, true, false, {1'500'000, 1'500'000, 1'500'000}},
      {2'000'000, false, true, {700'000, 1'636'000, 700'000}},
      {50'000, false, true, {700'000, 300'000, 700'000}},  // S = 0
      {2'000'000, false, false, {700'000, 1'500'000, 700'000}},
      {0, true, true, {700'000, 1'500'000, 0}},
      {10'000'000'000'000ull, true, true, {1'500'000, 2'500'000, 1'500'000}},  // 0.85 E capped at 2^32 - 1
  };
  for (const auto& c : cases)
    EXPECT_EQ(meetui::split_rates(c.estimate, c.camera, c.sharing), c.want)
        << c.estimate << " " << c.camera << " " << c.sharing;
}

TEST(RateSplit, ARateChangesAtAThirdOrMore) {
  // The change is measured against the first argument, the last rate. The border lies slightly
  // above an exact third: from 300,000 a rise of 101,000 (33.7 %) does not count, one of 102,000
  // (34 %) does.
  EXPECT_FALSE(meetui::rate_changed(700'000, 500'000));  // -28.6 %
  EXPECT_TRUE(meetui::rate_changed(700'000, 450'000));   // -35.7 %
  EXPECT_TRUE(meetui::rate_changed(300'000, 402'000));
  EXPECT_FALSE(meetui::rate_changed(300'000, 401'000));
  EXPECT_TRUE(meetui::rate_changed(0, 1));  // a last rate of 0 counts as 1
  EXPECT_FALSE(meetui::rate_changed(0, 0));
}

// The encode time that gives load `u` at `level`.
float encode_for(float u, uint8_t level) { return u * 1000.0f / meetui::camera_level(level).fps; }

// Runs splits until the check (every second split) has run `checks` more times.
std::optional<meetui::QualityStep> checks(meetui::QualityMemory& mem, meetui::QualityInput in, int n) {
  std::optional<meetui::QualityStep> last;
  // Two calls in a row contain exactly one check wherever the counter stands, so 2 x n calls run n
  // checks. A step found on the way is kept, since the calls after it may return nothing.
  for (int i = 0; i < 2 * n; ++i)
    if (auto s = meetui::quality_check(mem, in)) last = s;
  return last;
}

TEST(CameraLevel, OverloadOnTwoChecksStepsDownAndHoldOffsGrow) {
  meetui::QualityMemory mem;
  // 500,000 is above the 350,000 that level 1 needs, so only the load can cause a step here. At 24
  // pictures a second a picture has 41.7 ms, and a load of 0.7 is 29.2 ms of that.
  meetui::QualityInput in{1, 500'000, encode_for(0.7f, 1), 0};
  EXPECT_FALSE(meetui::quality_check(mem, in));  // split 1: no check
  EXPECT_FALSE(meetui::quality_check(mem, in));  // check 1: overload once
  EXPECT_FALSE(meetui::quality_check(mem, in));
  auto step = meetui::quality_check(mem, in);  // check 2
  ASSERT_TRUE(step);
  EXPECT_EQ(step->from, 1);
  EXPECT_EQ(step->to, 0);
  EXPECT_EQ(mem.hold_off, 10u);
  EXPECT_EQ(step->line,
            "video quality auto: Mittel -> Niedrig (line 500 kbit/s, cpu 70 % = encode 29.2 ms + background 0.0 ms of "
            "41.7 ms; next step up in >= 10 checks)");
  // Later steps down within 100 checks double the hold-off, up to 50.
  for (uint64_t want : {20u, 40u, 50u, 50u}) {
    // Stands for the first overloaded check, so the single check that follows is the second and
    // steps down. The hold-off goes 10, 20, 40 and then 50 instead of 80.
    mem.overload = 1;
    ASSERT_TRUE(checks(mem, in, 1)) << want;
    EXPECT_EQ(mem.hold_off, want);
  }
  // More than 100 checks later it starts at 10 again.
  meetui::QualityInput calm{1, 500'000, 0, 0};
  // Calm checks only let time pass: the rate is enough for level 1 and the load is 0, so no step
  // comes of them.
  checks(mem, calm, 120);
  mem.overload = 1;
  ASSERT_TRUE(checks(mem, in, 1));
  EXPECT_EQ(mem.hold_off, 10u);
}

TEST(CameraLevel, RateAndLoadTable) {
  // The rate borders are tested one bit per second to either side: 350,000 and 800,000 to stay at
  // levels 1 and 2, 840,000 to climb from 0 to 1. A step up also needs room for the higher load:
  // 0.1 x 3.6 = 0.36 passes, 0.13 x 3.6 = 0.468 is above 0.45. A rate of 0 means no estimate, so
  // no step is taken.
  struct Case {
    const char* name;
    uint8_t level;
    uint32_t rate;
    float load;
    std::optional<uint8_t> want;
  } cases[] = {
      {"level 1 low rate steps down", 1, 349'999, 0.1f, 0},
      {"level 1 enough", 1, 350'000, 0.1f, std::nullopt},
      {"level 2 low rate", 2, 799'999, 0.1f, 1},
      {"level 2 enough", 2, 800'000, 0.1f, std::nullopt},
      {"no estimate freezes", 1, 0, 0.1f, std::nullopt},
      {"level 0 up", 0, 840'000, 0.1f, 1},
      {"level 0 up needs 840k", 0, 839'999, 0.1f, std::nullopt},
      {"level 0 up needs a light load", 0, 900'000, 0.13f, std::nullopt},  // 0.13 x 3.6 > 0.45
      {"level 0 overloaded stays", 0, 900'000, 0.9f, std::nullopt},
      {"level 1 never goes to 2", 1, 1'500'000, 0.0f, std::nullopt},
  };
  for (const auto& c : cases) {
    meetui::QualityMemory mem;
    mem.checks = 1;  // the next split runs a check
    // One check is enough for a low rate, unlike overload, which needs a second one.
    auto step = meetui::quality_check(mem, {c.level, c.rate, encode_for(c.load, c.level), 0});
    ASSERT_EQ(step.has_value(), c.want.has_value()) << c.name;
    if (c.want) {
      EXPECT_EQ(step->to, *c.want) << c.name;
    }
  }
  // A step up waits for the hold-off of the last step down.
  meetui::QualityMemory mem;
  // The step down sets a hold-off of 10 checks, so nine good checks must not climb again and the
  // tenth does.
  meetui::QualityInput down{1, 300'000, 0, 0}, up{0, 900'000, 0, 0};
  ASSERT_TRUE(checks(mem, down, 1));
  EXPECT_FALSE(checks(mem, up, 9));
  ASSERT_TRUE(checks(mem, up, 1));
}

TEST(VideoRates, SplitEveryThreeSecondsReMakesTheAvatarEncoderOnlyOnALargeChange) {
  TickRig r;
  auto& rt = r.rt();
  const auto enc = r.avatar_on();
  ASSERT_TRUE(enc);
  rt.camera_bitrate = 400'000;
  meetrtc::update_stats(*r.m->rtc->stats, [](auto& s) { s.bandbreite = 560'000; });  // S = 412,000
  // The first tick splits at once and starts the three seconds. From 400,000 to 412,000 is a
  // change of 3 %, too small to replace the encoder.
  r.tick();
  EXPECT_EQ(rt.avatar_encoder, enc);  // -> 412,000: small change
  meetrtc::update_stats(*r.m->rtc->stats, [](auto& s) { s.bandbreite = 2'000'000; });
  r.advance(2999ms);
  r.tick();
  EXPECT_EQ(rt.avatar_encoder, enc);  // not yet 3 s
  r.advance(1ms);
  // Now S is 1,636,000, which the camera's upper limit cuts to 1,500,000. That is far from the old
  // rate, so a new encoder is made.
  r.tick();
  EXPECT_NE(rt.avatar_encoder, enc);
  EXPECT_EQ(rt.camera_bitrate, 1'500'000u);
  // A new encoder that cannot be made leaves the old one and its rate.
  r.encoder_opens = false;
  meetrtc::update_stats(*r.m->rtc->stats, [](auto& s) { s.bandbreite = 300'000; });
  auto before = rt.avatar_encoder;
  r.advance(3s);
  r.tick();
  EXPECT_EQ(rt.avatar_encoder, before);
  EXPECT_EQ(rt.camera_bitrate, 1'500'000u);
}

TEST(VideoRates, RunningCameraGetsAtLeastItsLevelsRateAndStatistics) {
  TickRig r;
  testsupport::EnvGuard cam{"VN_TESTCAM"};
  setenv("VN_TESTCAM", "1", 1);
  auto handle = meetui::system_hooks()->open_camera(std::string("testkamera"), 960, 540, 24);
  ASSERT_TRUE(handle) << handle.error().text();
  auto& rt = r.rt();
  rt.camera = *handle;
  auto pipe = std::make_shared<campipe::PipeState>();
  rt.campipe = pipe;
  // With the screen shared as well, an estimate of 1,000,000 leaves the camera 235,800. Level 1
  // needs 350,000, so that minimum is what the pipeline is configured with.
  rt.camera_on = rt.sharing = true;
  rt.video_quality = 1;
  rt.video_quality_setting = 2;  // medium, no automatic level
  meetrtc::update_stats(*r.m->rtc->stats, [](auto& s) {
    s.bandbreite = 1'000'000;
    s.bytes_raus = 0;
  });
  r.tick();
  {
    std::lock_guard lk(pipe->commands_mu);
    ASSERT_EQ(pipe->commands.size(), 1u);
    const auto& cfg = std::get<campipe::Configure>(pipe->commands[0]);
    EXPECT_EQ(cfg.bitrate, 350'000u);
    EXPECT_EQ(cfg.fps, 24u);
    EXPECT_EQ(cfg.width, (*handle)->width);
  }
  EXPECT_EQ(rt.camera_bitrate, 350'000u);

  // The rates are differences since the first tick, over 2 s: 250,000 bytes out make 1000 kbit/s,
  // 500,000 in make 2000. The camera's 125,000 bytes and 48 pictures below make 500 kbit/s and 24
  // pictures a second, and the encode time comes in tenths, 123 for 12.3 ms.
  meetrtc::update_stats(*r.m->rtc->stats, [](auto& s) {
    s.bytes_raus = 250'000;
    s.bytes_rein = 500'000;
  });
  pipe->bytes_sent = 125'000;
  pipe->frames_sent = 48;
  pipe->encode_ms_x10 = 123;
  pipe->status.set("Kamera läuft");
  r.advance(2s);
  r.tick();
  EXPECT_EQ(r.m->stats.send_kbps, 1000u);
  EXPECT_EQ(r.m->stats.recv_kbps, 2000u);
  EXPECT_FLOAT_EQ(r.m->stats.camera_kbps, 500.0f);
  EXPECT_FLOAT_EQ(r.m->stats.camera_fps, 24.0f);
  EXPECT_FLOAT_EQ(r.m->rates.encode_ms, 12.3f);
  EXPECT_EQ(rt.camera_notice, "Kamera läuft");
  (*handle)->stop->store(true);
}

TEST(VideoRates, AutomaticLevelChangeIsLoggedAndRestartsTheCamera) {
  TickRig r;
  testsupport::EnvGuard cam{"VN_TESTCAM"};
  setenv("VN_TESTCAM", "1", 1);
  auto handle = meetui::system_hooks()->open_camera(std::string("testkamera"), 960, 540, 24);
  ASSERT_TRUE(handle);
  auto& rt = r.rt();
  rt.camera = *handle;
  rt.campipe = std::make_shared<campipe::PipeState>();
  rt.camera_on = true;
  rt.video_quality = 1;
  // A setting of 0 leaves the level to the automatic; the 2 of the test before fixed it. The
  // estimate of 300,000 gives 0.85 x 300,000 - 64,000 = 191,000, below what level 1 needs, so the
  // first check steps down.
  rt.video_quality_setting = 0;
  meetrtc::update_stats(*r.m->rtc->stats, [](auto& s) { s.bandbreite = 300'000; });  // A = 191,000
  r.tick();  // split 1: no check
  r.advance(3s);
  r.tick();  // check 1: below 350,000 at level 1
  EXPECT_EQ(rt.video_quality, 0);
  ASSERT_FALSE(rt.log.empty());
  EXPECT_EQ(rt.log.back().rfind("video quality auto: Mittel -> Niedrig (line 191 kbit/s", 0), 0u) << rt.log.back();
  EXPECT_EQ(r.logs.count("[camera] video quality auto: Mittel -> Niedrig"), 1);
  (*handle)->stop->store(true);
}

// ---- avatar ----

avatar::Canvas draw(const avatar::Look& look, avatar::Frame f, float lid = 0) {
  avatar::Canvas c;
  avatar::render(c, look, f, lid);
  return c;
}

TEST(Avatar, DefaultLookProbes) {
  // Shaded colours are cut to whole numbers, not rounded: the nose is 0.9 x 234 = 210.6, drawn as
  // 210, and the shoulders 0.55 x 90 = 49.5, drawn as 49. The probes compare exactly, so rounding
  // instead would fail several of them.
  const auto c = draw(avatar::kDefaultLook, {});
  struct Probe {
    uint32_t x, y;
    avatar::Rgb want;
    const char* what;
  } probes[] = {
      {10, 0, {17, 24, 40}, "background, top row"},
      {10, 359, {21, 29, 49}, "background x 1.2493 at the bottom"},
      {300, 220, {234, 192, 156}, "cheek: skin 1"},
      {320, 90, {139, 90, 43}, "short hair, colour 2"},
      {295, 163, {58, 42, 30}, "left iris: eyes 0"},
      {303, 163, {242, 242, 245}, "white of the left eye"},
      {289, 163, {17, 17, 20}, "pupil"},
      {320, 225, {110, 44, 51}, "mouth line"},
      {320, 228, {234, 192, 156}, "below the thin mouth"},
      {320, 190, {210, 172, 140}, "nose: 90 % of skin"},
      {250, 340, {76, 49, 23}, "shoulders: 55 % of hair"},
      {320, 320, {205, 168, 137}, "neck: 88 % of skin"},
  };
  for (const auto& p : probes) EXPECT_EQ(c.at(p.x, p.y), p.want) << p.what;
}

TEST(Avatar, MouthFollowsTheMicrophoneFastUpSlowDown) {
  avatar::Frame f;
  for (float want : {0.55f, 0.7975f, 0.908875f, 0.95899375f}) {
    // Each picture closes 55 % of the distance to the target: 0.55, then 0.55 + 0.55 x 0.45 =
    // 0.7975. On the way down only a quarter of the distance is covered, hence the factor 0.75
    // below.
    avatar::advance(f, 1.0f);
    EXPECT_NEAR(f.mouth, want, 1e-6);
  }
  avatar::advance(f, 0.03f);  // silent: target 0
  EXPECT_NEAR(f.mouth, 0.95899375f * 0.75f, 1e-6);

  const auto open = draw(avatar::kDefaultLook, {0, 0, 1.0f});
  EXPECT_EQ(open.at(320, 213), (avatar::Rgb{238, 238, 238}));  // teeth
  EXPECT_EQ(open.at(320, 240), (avatar::Rgb{110, 44, 51}));
  const auto thin = draw(avatar::kDefaultLook, {0, 0, 0.25f});  // no teeth at 0.25
  EXPECT_NE(thin.at(320, 222), (avatar::Rgb{238, 238, 238}));
}

TEST(Avatar, OutOfRangeIndicesDrawAsTheLastEntries) {
  // One probe for each table that can be overrun: skin, eyes, hair and background stop at their
  // last entry, however large the index is.
  const auto c = draw({0, 0, 9, 200, 9, 7, 9}, {});
  EXPECT_EQ(c.at(300, 220), (avatar::Rgb{78, 49, 31}));     // skin 5
  EXPECT_EQ(c.at(295, 163), (avatar::Rgb{107, 90, 140}));   // eyes 3
  EXPECT_EQ(c.at(320, 90), (avatar::Rgb{154, 154, 166}));   // hair 5, short
  EXPECT_EQ(c.at(10, 0), (avatar::Rgb{16, 46, 28}));        // background 5
}

TEST(Avatar, GlassesBeardAndLids) {
  const auto c = draw({1, 1, 1, 2, 2, 0, 0}, {});
  EXPECT_EQ(c.at(320, 164), (avatar::Rgb{32, 34, 40}));   // bridge
  // The beard takes the hair colour even though this look has no hair: 0.9 x 139, 90 and 43, cut
  // to 125, 81 and 38.
  EXPECT_EQ(c.at(320, 260), (avatar::Rgb{125, 81, 38}));  // beard: 90 % of hair
  EXPECT_EQ(c.at(320, 90), (avatar::Rgb{234, 192, 156})); // no hair ("ohne")
  // A lid of 1 covers the eye with skin, so the pixel that is iris in the default look shows the
  // cheek's colour.
  const auto shut = draw(avatar::kDefaultLook, {}, 1.0f);
  EXPECT_EQ(shut.at(295, 163), (avatar::Rgb{234, 192, 156}));
}

TEST(Avatar, BlinkRunsThreePicturesAndTheNextIsHashedInSixtyFourBits) {
  avatar::Frame f;
  std::vector<float> lids;
  // advance does not count the pictures itself; the caller has to raise n after each one, as the
  // loop does.
  for (int i = 0; i < 4; ++i, ++f.n) lids.push_back(avatar::advance(f, 0));
  EXPECT_EQ(lids, (std::vector<float>{0, 1, 0, 0}));
  EXPECT_EQ(f.blink, 46u);  // 2 + (2654435761 x 3 mod 80 = 3) + 41
  // The next blink is 40 pictures on plus the hash modulo 80, so 40 to 119. Here the product is a
  // multiple of 80 and adds nothing. In the line below it passes 2^64, and the wrapped value
  // leaves 64, hence 104.
  EXPECT_EQ(avatar::next_blink(5'000'000'000ull), 5'000'000'040ull);
  EXPECT_EQ(avatar::next_blink(10'000'000'000ull), 10'000'000'104ull);  // the product wraps at 2^64
}

TEST(Avatar, TickDrawsTwentyPicturesASecondIntoTheCameraTrackAndThePreview) {
  TickRig r;
  auto& rt = r.rt();
  ASSERT_TRUE(r.avatar_on());
  r.tick();
  EXPECT_EQ(r.m->avatar.pictures_sent, 1u);
  EXPECT_TRUE(r.camera.try_recv());
  ASSERT_EQ(rt.own_preview.size(), 640u * 360 * 4);
  // The preview has four bytes a pixel with red first and an opaque alpha last; 17 is the red of
  // the background's top row.
  EXPECT_EQ(rt.own_preview[3], 255);
  EXPECT_EQ(rt.own_preview[0], 17);
  EXPECT_EQ(r.m->preview_width, 640u);
  const auto gen = rt.own_preview_generation;
  r.advance(49ms);
  r.tick();
  EXPECT_EQ(r.m->avatar.pictures_sent, 1u);
  r.advance(1ms);
  // The coded picture of this tick is left in the channel on purpose, which makes the transport
  // look busy for the next step.
  r.tick();
  EXPECT_EQ(r.m->avatar.pictures_sent, 2u);
  EXPECT_EQ(rt.own_preview_generation, gen + 1);
  // While that picture waits for the transport the next is drawn for the preview, not coded.
  r.advance(50ms);
  r.tick();
  EXPECT_EQ(r.m->avatar.pictures_sent, 2u);
  EXPECT_EQ(rt.own_preview_generation, gen + 2);
  // Empties the channel again. Otherwise the next picture would be drawn only for the preview and
  // the encoder below never asked.
  EXPECT_TRUE(r.camera.try_recv());
  // An encoder that refuses the picture shows its error.
  auto big = meetui::system_hooks()->open_encoder(1280, 720, 20, 400'000);
  ASSERT_TRUE(big);
  // This encoder was opened for 1280 x 720 while the avatar is drawn at 640 x 360, so it refuses
  // the picture.
  rt.avatar_encoder = *big;
  r.advance(50ms);
  r.tick();
  EXPECT_EQ(rt.camera_notice.rfind("Kodierer: ", 0), 0u) << rt.camera_notice;
}

// ---- share sending ----

TEST(ShareCrop, WishesCombineIntoASquareRegion) {
  // The wishes are joined into one box, padded by 12 % of its longer side at each end and made
  // square around its centre. For the fourth case the box is 0.3 x 0.2, the side 0.3 x 1.24 =
  // 0.372, and y = 0.2 - 0.186 = 0.014. What passes the right or lower edge is cut off. A NaN
  // position counts as 0, while a NaN or infinite width gives the whole source.
  struct Case {
    std::vector<CropRect> wishes;
    CropRect want;
  } cases[] = {
      {{{0.4f, 0.4f, 0.1f, 0.1f}}, {0.388f, 0.388f, 0.124f, 0.124f}},
      {{{0, 0, 1, 1}}, {0, 0, 1, 1}},
      {{{0.5f, 0.5f, 0.001f, 0.3f}}, {0, 0, 1, 1}},  // too thin: ignored
      {{{0.1f, 0.1f, 0.1f, 0.1f}, {0.3f, 0.2f, 0.1f, 0.1f}}, {0.064f, 0.014f, 0.372f, 0.372f}},
      {{{0.95f, 0.95f, 0.1f, 0.1f}}, {0.938f, 0.938f, 0.062f, 0.062f}},  // kept inside
      {{{0.5f, 0.5f, 0.0f, 0.0f}}, {0, 0, 1, 1}},
      {{{std::nanf(""), 0.5f, 0.1f, 0.1f}}, {0.0f, 0.488f, 0.124f, 0.124f}},
      {{{0.5f, 0.5f, std::nanf(""), 0.1f}}, {0, 0, 1, 1}},
      {{{0.2f, 0.2f, INFINITY, 0.1f}}, {0, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    const auto got = meetui::combine_wishes(c.wishes);
    EXPECT_NEAR(got.x, c.want.x, 1e-5);
    EXPECT_NEAR(got.y, c.want.y, 1e-5);
    EXPECT_NEAR(got.w, c.want.w, 1e-5);
    EXPECT_NEAR(got.h, c.want.h, 1e-5);
  }
}

TEST(ShareCrop, SmallMovesKeepTheCropInForce) {
  // The first argument is the crop in force, the second the wanted one. Position and size have
  // limits of their own: a move of 0.03 is tolerated and 0.05 is not, a size change of 0.05 is
  // tolerated and 0.07 is not. This keeps small changes from moving the picture, and each accepted
  // change also costs a keyframe.
  const CropRect whole{0, 0, 1, 1}, a{0.388f, 0.388f, 0.124f, 0.124f};
  EXPECT_TRUE(meetui::crop_replaces(whole, a));
  EXPECT_TRUE(meetui::crop_replaces(a, whole));
  EXPECT_FALSE(meetui::crop_replaces(a, a));
  EXPECT_FALSE(meetui::crop_replaces(a, {0.418f, 0.388f, 0.124f, 0.124f}));  // 0.03
  EXPECT_TRUE(meetui::crop_replaces(a, {0.438f, 0.388f, 0.124f, 0.124f}));   // 0.05
  EXPECT_FALSE(meetui::crop_replaces(a, {0.388f, 0.358f, 0.174f, 0.174f}));  // size 0.05
  EXPECT_TRUE(meetui::crop_replaces(a, {0.388f, 0.388f, 0.194f, 0.194f}));   // size 0.07
}

TEST(ShareCrop, KeyframeCadenceAndPointerMoves) {
  // The arguments are the age of the share and the time since its last keyframe. Below an age of 4
  // s a keyframe is due after 1 s, from then on after 10 s.
  EXPECT_TRUE(meetui::share_keyframe_due(2s, 1s));
  EXPECT_FALSE(meetui::share_keyframe_due(2s, 999ms));
  EXPECT_TRUE(meetui::share_keyframe_due(3999ms, 1500ms));
  EXPECT_FALSE(meetui::share_keyframe_due(4s, 9999ms));
  EXPECT_TRUE(meetui::share_keyframe_due(4s, 10s));
  // Without an earlier position any pointer counts as moved. After that a shift of 0.001 is too
  // small and 0.003 is enough, on either axis.
  EXPECT_TRUE(meetui::pointer_moved(std::nullopt, 0.5f, 0.5f));
  EXPECT_FALSE(meetui::pointer_moved(std::pair{0.5f, 0.5f}, 0.5f, 0.5f));
  EXPECT_FALSE(meetui::pointer_moved(std::pair{0.5f, 0.5f}, 0.501f, 0.5f));
  EXPECT_TRUE(meetui::pointer_moved(std::pair{0.5f, 0.5f}, 0.5f, 0.503f));
}

// A share started by hand: no capture thread, pictures put into the slot by the test.
struct Sharing : TickRig {
  std::shared_ptr<meetschirm::ShareShared> shared = std::make_shared<meetschirm::ShareShared>();
  std::optional<std::pair<float, float>> cursor;
  int cursor_reads = 0;
  Sharing() {
    auto& rt = this->rt();
    rt.share.emplace(meetschirm::SourceKind::Monitor, 0, "Bildschirm 1", shared, 64, 32);
    auto enc = meetui::system_hooks()->open_encoder(64, 32, 20, 1'500'000);
    EXPECT_TRUE(enc);
    rt.share_encoder = *enc;
    rt.sharing = true;
    rt.share_started_at = clock->now();
    // The last keyframe lies far enough back that the first picture is due to be one.
    rt.share_last_keyframe = clock->now() - 60s;
    rt.share_next_pump = clock->now();
    // Replaces the reading of the real pointer and counts the calls. The lambda holds this, so the
    // fixture must stay where it is while the meeting can tick.
    m->share.cursor = [this](meetschirm::SourceKind, uint64_t) {
      ++cursor_reads;
      return cursor;
    };
  }
  void picture() {
    // Puts a grey 4:2:0 picture of 64 x 32, 3072 bytes, into the slot. There is only one slot, so
    // a picture still waiting there is overwritten.
    std::lock_guard lk(shared->picture_mu);
    shared->picture = meetschirm::SharePicture{std::vector<uint8_t>(64 * 32 * 3 / 2, 128), clock->now(), 64, 32};
  }
  std::vector<base::Bytes> units() {
    std::vector<base::Bytes> out;
    while (auto u = screen.try_recv()) out.push_back(std::move(*u));
    return out;
  }
  std::vector<json> of_kind(const std::string& t) {
    std::vector<json> out;
    // sent() hands out everything since its last call, so messages of other kinds are discarded
    // here and cannot be asked for afterwards.
    for (auto& j : sent())
      if (j.value("t", "") == t) out.push_back(j);
    return out;
  }
};

TEST(ShareSend, TwentyPicturesASecondWithKeyframesEverySecondThenEveryTen) {
  Sharing r;
  std::vector<int> keyframes_at;  // picture index
  int pictures = 0;
  for (int i = 0; i < 12 * 20; ++i) {
    r.picture();
    r.tick();
    for (const auto& u : r.units())
      if (meetrtc::is_keyframe(u)) keyframes_at.push_back(pictures);
    ++pictures;
    r.advance(50ms);
  }
  EXPECT_EQ(r.rt().share_pictures, 240u);
  // Keyframes fall at 0, 1, 2 and 3 s. From 4 s on the interval is 10 s, so the next would be due
  // at 13 s, after the end of this run.
  EXPECT_EQ(keyframes_at, (std::vector<int>{0, 20, 40, 60}));
  EXPECT_EQ(r.rt().share_preview.size(), 64u * 32 * 4);
  EXPECT_EQ(r.rt().share_preview_generation, 120u);  // every second picture
  EXPECT_EQ(r.m->share_preview_width, 64u);

  // Within 50 ms the waiting picture stays in the slot.
  r.picture();
  // The loop left the clock 50 ms after its last picture. Going back 40 ms makes it 10 ms, too
  // early for another; the 40 ms added below reach the 50 again.
  r.advance(-40ms);
  r.tick();
  EXPECT_TRUE(r.units().empty());
  r.shared->set_status("Teile Bildschirm 1 (langsam)");
  r.advance(40ms);
  r.tick();
  EXPECT_EQ(r.units().size(), 1u);
  EXPECT_EQ(r.rt().share_status, "Teile Bildschirm 1 (langsam)");
}

// While the transport's video waits to leave, no share picture is coded (coding it and
// having it dropped later would cost a keyframe); the picture in the slot waits, and the
// first picture coded after the wait carries the keyframe that fell due meanwhile.
TEST(ShareSend, NoPictureIsCodedWhileVideoWaitsToLeaveAndTheKeyframeDueComesAfter) {
  Sharing r;
  r.picture();
  r.tick();
  ASSERT_EQ(r.units().size(), 1u);
  auto& backlog = r.m->rtc->backlog->paced_ms;
  backlog = meetrtc::kHoldPicturesMs;  // at the threshold pictures still go
  r.advance(50ms);
  r.picture();
  r.tick();
  ASSERT_EQ(r.units().size(), 1u);
  backlog = meetrtc::kHoldPicturesMs + 1;
  // Thirty steps of 50 ms are 1.5 s, longer than the one-second interval at the start of a share,
  // so a keyframe falls due while nothing may be coded. Each new picture replaces the one in the
  // slot.
  for (int i = 0; i < 30; ++i) {
    r.advance(50ms);
    r.picture();
    r.tick();
  }
  EXPECT_TRUE(r.units().empty());
  EXPECT_EQ(r.rt().share_pictures, 2u);
  backlog = 0;
  r.advance(50ms);
  r.tick();
  auto units = r.units();
  ASSERT_EQ(units.size(), 1u) << "the picture that waited in the slot";
  EXPECT_TRUE(meetrtc::is_keyframe(units[0]));
}

// A share picture the transport has not taken yet (its thread did not run since, as on a
// busy machine) holds the next one back as well; the camera's waiting pictures do not.
TEST(ShareSend, APictureStillOnItsWayToThePacerHoldsTheNextBack) {
  Sharing r;
  r.picture();
  r.tick();
  r.advance(50ms);
  r.picture();
  r.tick();
  EXPECT_EQ(r.rt().share_pictures, 1u) << "the first picture still waits in the channel";
  ASSERT_EQ(r.units().size(), 1u);
  r.m->rtc->camera_tx.send(base::Bytes{1, 2, 3});
  r.advance(50ms);
  // No new picture is put in before this tick: the one coded now is the second, which stayed in
  // the slot while the first waited in the channel.
  r.tick();
  EXPECT_EQ(r.rt().share_pictures, 2u);
  EXPECT_EQ(r.units().size(), 1u);
}

TEST(ShareSend, PointerIsSentWhenItMovesAndCheckedAtMostEveryTenthSecond) {
  Sharing r;
  r.cursor = std::pair{0.25f, 0.5f};
  r.tick();
  // 0.25 and 0.5 are exact in binary, so the floats survive the way into JSON and can be compared
  // for equality.
  EXPECT_EQ(r.of_kind("cursor"), (std::vector<json>{json{{"t", "cursor"}, {"x", 0.25}, {"y", 0.5}}}));
  r.cursor = std::pair{0.2505f, 0.5f};
  r.advance(100ms);
  r.tick();
  EXPECT_TRUE(r.of_kind("cursor").empty());
  // This move is large enough, but only 50 ms have passed since the last reading. The pointer is
  // not even read, as the count of 2 shows, and the move goes out with the next reading.
  r.cursor = std::pair{0.25f, 0.503f};
  r.advance(50ms);
  r.tick();
  EXPECT_TRUE(r.of_kind("cursor").empty());
  EXPECT_EQ(r.cursor_reads, 2);
  r.advance(50ms);
  r.tick();
  EXPECT_EQ(r.of_kind("cursor").size(), 1u);
  r.cursor.reset();  // outside
  r.advance(100ms);
  r.tick();
  EXPECT_TRUE(r.of_kind("cursor").empty());
}

TEST(ShareSend, RegionFollowsTheWishesAndFallsBackWhenTheyAge) {
  Sharing r;
  r.push(meetsig::ev::Bereichswunsch{2, 0.4f, 0.4f, 0.1f, 0.1f});
  r.tick();
  auto regions = r.of_kind("region-on");
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_NEAR(regions[0]["x"].get<float>(), 0.388f, 1e-5);
  EXPECT_NEAR(regions[0]["w"].get<float>(), 0.124f, 1e-5);
  EXPECT_NEAR(r.shared->get_crop().x, 0.388f, 1e-5);
  // The new crop counts as a keyframe at once, though no picture has been put into the slot.
  EXPECT_EQ(r.rt().share_last_keyframe, r.clock->now());
  // A renewed wish 0.03 further keeps the crop; 0.05 moves it.
  r.advance(4s);
  r.push(meetsig::ev::Bereichswunsch{2, 0.43f, 0.4f, 0.1f, 0.1f});
  r.tick();
  EXPECT_TRUE(r.of_kind("region-on").empty());
  r.push(meetsig::ev::Bereichswunsch{2, 0.45f, 0.4f, 0.1f, 0.1f});
  r.tick();
  EXPECT_EQ(r.of_kind("region-on").size(), 1u);
  // The wish was last renewed in the tick before. At 7999 ms it still holds; at 8 s it is erased,
  // and with no wish left the region goes back to the whole source, which is announced like any
  // other change.
  r.advance(7999ms);
  r.tick();
  EXPECT_TRUE(r.of_kind("region-on").empty());
  r.advance(1ms);
  r.tick();
  regions = r.of_kind("region-on");
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0], (json{{"t", "region-on"}, {"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}}));
  EXPECT_TRUE(r.m->region_wishes.empty());
  EXPECT_EQ(r.shared->get_crop(), (CropRect{0, 0, 1, 1}));

  // While this PC is controlled the whole source is shared, whatever the wishes.
  meetui::InMeetingControl c;
  c.id = "rtc-test";
  // Puts the next check of the control session an hour ahead, so that the tick below does not
  // reach it.
  c.next_check = r.clock->now() + 1h;
  hostbar::session_live("Anna", c.id);
  r.rt().inmeeting_control = c;
  r.push(meetsig::ev::Bereichswunsch{2, 0.4f, 0.4f, 0.1f, 0.1f});
  r.tick();
  EXPECT_TRUE(r.of_kind("region-on").empty());
}

TEST(ShareSend, RedFrameFollowsTheSourceAndClosesWhenItIsGone) {
  Sharing r;
  r.tick();
  // Keeps its own hold on the frame's state, so the test can still look into it after the tick has
  // let go of its handle.
  auto frame = r.rt().share_frame_handle;
  ASSERT_TRUE(frame);
  r.rect = meetschirm::Rect{10, 20, 300, 200};
  r.tick();
  EXPECT_EQ(r.rt().share_frame_handle, frame);  // moved, not reopened
  {
    std::lock_guard lk(frame->mu);
    ASSERT_TRUE(frame->area);
    EXPECT_EQ(frame->area->x, 10);
  }
  // Two things must happen when the source has no rectangle: the area in the shared state is
  // cleared, so whoever draws the frame sees it gone, and the tick drops its handle.
  r.rect.reset();  // the window went away
  r.tick();
  EXPECT_FALSE(r.rt().share_frame_handle);
  {
    std::lock_guard lk(frame->mu);
    EXPECT_FALSE(frame->area);
  }
  r.rect = meetschirm::Rect{0, 0, 640, 480};
  // The setting removes only the frame; sharing itself goes on, and turning it back on opens a
  // frame at the next tick.
  r.rt().show_share_frame = false;
  r.tick();
  EXPECT_FALSE(r.rt().share_frame_handle);
  r.rt().show_share_frame = true;
  r.tick();
  EXPECT_TRUE(r.rt().share_frame_handle);
  EXPECT_TRUE(r.rt().sharing);
}

}  // namespace
