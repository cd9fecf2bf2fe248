/*
 * Checks how still pictures and video clips become NV12 frames of a wanted size in a FrameSlot.
 * Pictures are converted in one call and compared with a reference built in the test, and the crop
 * position is read off a luma ramp. For video, a reader thread sends one first status through a
 * channel and then publishes numbered frames in the slot. It runs until the slot's stop flag is
 * set or it marks the slot as failed, and the test then joins it. Playback timing is measured on a
 * virtual clock, while the error cases run in real time.
 */
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <filesystem>
#include <thread>

#include "base/thread.hpp"
#include "media/bgeffect/compose.hpp"
#include "media/bgeffect/video.hpp"
#include "media/codec/colour_convert.hpp"
#include "media/codec/image_codec.hpp"
#include "tests/media_bgeffect/clip_writer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using osegtest::write_clip;

struct TempDir {
  fs::path p;
  TempDir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char t[] = "/tmp/od-bgvideo-XXXXXX";
    p = mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(p); }
};

struct Played {
  std::vector<std::pair<double, int>> frames;  // ms since start, luma of the picture
};

TEST(BackgroundPicture, PngAndJpegFittedToTheTarget) {
  // 21 x 13: cut to 20 x 12 before conversion; left half red, right half blue.
  uint32_t w = 21, h = 13;
  std::vector<uint8_t> rgb(w * h * 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &rgb[(y * w + x) * 3];
      // Column 10 is the middle of the 20 columns that survive the cut, so the colour edge falls
      // between two chroma pairs and none mixes red with blue.
      bool left = x < 10;
      p[0] = left ? 220 : 20, p[1] = 30, p[2] = left ? 20 : 220;
    }
  std::vector<uint8_t> even(20 * 12 * 3), want;
  // Copies 60 of the 63 bytes of each source row, dropping the last column; the 13th row is never
  // reached.
  for (uint32_t y = 0; y < 12; ++y) std::copy_n(&rgb[y * w * 3], 20 * 3, &even[y * 20 * 3]);
  h264::rgb_to_nv12(even, 20, 12, want);

  auto png = imagecodec::encode_png_rgb(rgb, w, h);
  ASSERT_TRUE(png);
  tjhandle tj = tjInitCompress();
  unsigned char* jpg = nullptr;
  unsigned long len = 0;
  // Quality 100 without chroma subsampling keeps the colour edge sharp enough for the tolerance
  // below. The library allocates the buffer since jpg is null, and tjFree releases it once it is
  // copied.
  ASSERT_EQ(tjCompress2(tj, rgb.data(), int(w), int(w * 3), int(h), TJPF_RGB, &jpg, &len, TJSAMP_444, 100, 0), 0);
  std::vector<uint8_t> jpeg(jpg, jpg + len);
  tjFree(jpg);
  tjDestroy(tj);

  for (auto* bytes : {&*png, &jpeg}) {
    auto slot = bgeffect::video::image_to_nv12(*bytes, 20, 12, 0.5f, 0.5f);
    ASSERT_TRUE(slot);
    auto l = slot->latest();
    ASSERT_TRUE(l);
    EXPECT_EQ(l->first, 1u);
    ASSERT_EQ(l->second->size(), want.size());
    int worst = 0;
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(int((*l->second)[i]) - int(want[i])));
    // PNG is lossless, so its result must equal the reference exactly; JPEG may be off by up to 12
    // per byte.
    EXPECT_LE(worst, bytes == &jpeg ? 12 : 0);
  }
  // Narrower than 2 pixels, not a picture, or larger than the limit per side: no slot.
  auto thin = imagecodec::encode_png_rgb(std::vector<uint8_t>(1 * 5 * 3, 9), 1, 5);
  EXPECT_FALSE(bgeffect::video::image_to_nv12(*thin, 20, 12, 0.5f, 0.5f));
  EXPECT_FALSE(bgeffect::video::image_to_nv12(std::vector<uint8_t>(100, 7), 20, 12, 0.5f, 0.5f));
  // Only two rows high, so the width alone is out of range and the picture stays small.
  auto wide = imagecodec::encode_png_rgb(std::vector<uint8_t>(16385 * 2 * 3, 9), 16385, 2);
  ASSERT_TRUE(wide);
  EXPECT_FALSE(bgeffect::video::image_to_nv12(*wide, 20, 12, 0.5f, 0.5f));
}

TEST(BackgroundPicture, CropPositionPlacesTheMargin) {
  // 8 x 2 luma ramp cropped to 2:2 -> offsets 0, 2 (rounded down from 3), 6.
  std::vector<uint8_t> src(8 * 2 + 8, 128);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 8; ++x) src[y * 8 + x] = uint8_t(10 * x);
  for (auto [pos, first] : {std::pair{0.0f, 0}, std::pair{0.5f, 20}, std::pair{1.0f, 60}}) {
    std::vector<uint8_t> out;
    // The 2 x 2 window leaves a margin of 6 columns. Position 0.5 gives 3, rounded down to 2
    // because two neighbouring columns share one chroma pair, and the luma there is 10 * 2 = 20.
    ASSERT_TRUE(bgeffect::compose::crop_to_aspect_nv12(src, 8, 2, 2, 2, pos, 0.5f, out));
    EXPECT_EQ(out[0], first) << pos;
  }
}

class VideoReader : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<bgeffect::video::FrameSlot> slot = std::make_shared<bgeffect::video::FrameSlot>();

  // Runs the reader for a while and returns the first status sent.
  std::optional<bool> run(const fs::path& file, milliseconds play) {
    auto [tx, rx] = base::channel<bool>();
    auto t = base::spawn_named("bg-video", [tx, path = file.string(), s = slot]() mutable {
      bgeffect::video::reader_thread(std::move(tx), path, s, 32, 24, 0.5f, 0.5f);
    });
    // Drops the test's own sender, so the reader holds the only one left.
    tx = {};
    auto first = rx.recv_timeout(seconds(5));
    auto start = steady_clock::now();
    while (steady_clock::now() - start < play && !slot->failed) std::this_thread::sleep_for(milliseconds(1));
    // Has to come before the join: a reader that has not failed loops over its clip until it sees
    // this flag.
    slot->stop = true;
    t.join();
    return first;
  }
};

// Virtual time for the reader, so that a busy machine cannot make it late: each sleep moves
// the time on at once and notes the picture published by then; from `stop_at` on a sleep
// asks the reader to stop.
class PlayClock final : public base::Clock {
 public:
  PlayClock(std::shared_ptr<bgeffect::video::FrameSlot> slot, milliseconds stop_at)
      : slot_(std::move(slot)), stop_at_(stop_at) {}
  time_point now() const override { return t_.now(); }
  std::chrono::system_clock::time_point wall_now() const override { return t_.wall_now(); }
  // Called on the reader's thread. The picture is noted before the time moves on, so it gets the
  // moment at which the reader published it. The test reads the notes only after joining that
  // thread, hence no lock.
  void sleep_for(duration d) override {
    // The frame number tells a new picture from one already noted, as several sleeps may pass
    // while the same picture is shown.
    if (auto l = slot_->latest(); l && l->first != seen_) {
      seen_ = l->first;
      played.frames.emplace_back(std::chrono::duration<double, std::milli>(now() - begin_).count(), int((*l->second)[0]));
    }
    // Only the first request is timed. The sleep that makes it still moves the clock on, so the
    // test can measure how long the reader went on afterwards.
    if (!stopped_at && now() - begin_ >= stop_at_) {
      stopped_at = now();
      slot_->stop = true;
    }
    t_.advance(d);
  }

  Played played;
  std::optional<time_point> stopped_at;

 private:
  base::ManualClock t_;
  // Initialised from t_, which therefore has to be declared first.
  const time_point begin_ = t_.now();
  std::shared_ptr<bgeffect::video::FrameSlot> slot_;
  milliseconds stop_at_;
  uint64_t seen_ = 0;
};

TEST_F(VideoReader, PlaysInRealTimeLoopsAndStops) {
  auto clip = dir.p / "clip.mkv";
  write_clip(clip, 30, 30, 64, 48);
  // A pass lasts one second, so 1.5 s contain all 30 pictures once and the first one again.
  PlayClock clock(slot, milliseconds(1500));
  auto [tx, rx] = base::channel<bool>();
  auto t = base::spawn_named("bg-video", [tx, path = clip.string(), s = slot, &clock]() mutable {
    bgeffect::video::reader_thread(std::move(tx), path, s, 32, 24, 0.5f, 0.5f, clock);
  });
  tx = {};
  EXPECT_EQ(rx.recv_timeout(seconds(5)), std::optional<bool>(true));
  t.join();
  EXPECT_FALSE(slot->failed);
  const Played& p = clock.played;
  ASSERT_GT(p.frames.size(), 30u);
  // Picture k of a pass shows at k/30 s; the next pass starts 1/30 s after the last.
  auto at = [&](int luma_index, int pass) {
    // Picture k has a luma of about 16 + 6k, so picture 29 is near 190. Pass 0 returns the time of
    // the first match, pass 1 that of the second, and -1 means there was none.
    int seen = 0;
    for (auto& [t, luma] : p.frames)
      if (std::abs(luma - (16 + 6 * luma_index)) <= 3 && ++seen == 1 + pass) return t;
    return -1.0;
  };
  double first = at(0, 0), last = at(29, 0), again = at(0, 1);
  ASSERT_GE(first, 0);
  ASSERT_GE(last, 0);
  ASSERT_GE(again, 0);
  EXPECT_NEAR(first, 0, 1);
  EXPECT_NEAR(last - first, 29 * 1000.0 / 30, 1);
  EXPECT_NEAR(again - first, 1000.0, 1);
  // A stop is taken within one frame.
  ASSERT_TRUE(clock.stopped_at);
  // One frame at 30 per second lasts 33.3 ms, rounded up to 34.
  EXPECT_LE(clock.now() - *clock.stopped_at, milliseconds(34));
  auto l = slot->latest();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->second->size(), 32u * 24 * 3 / 2);  // at the target size
}

TEST_F(VideoReader, ErrorsEndTheReader) {
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path&)> make;
    std::string text_start;
  };
  const Case cases[] = {
      {"missing file", [](const fs::path& d) { return d / "none.mkv"; }, "open: "},
      {"no frame converts", [](const fs::path& d) { write_clip(d / "empty.mkv", 5, 30, 64, 48, true); return d / "empty.mkv"; },
       "video has no frames"},
      {"announces too many pixels",
       [](const fs::path& d) { write_clip(d / "huge.mkv", 5, 30, 64, 48, true, 9000, 9000); return d / "huge.mkv"; },
       "open: "},
      {"cut off in its middle",
       [](const fs::path& d) {
         write_clip(d / "whole.mkv", 20, 10, 64, 48);
         auto size = fs::file_size(d / "whole.mkv");
         fs::copy_file(d / "whole.mkv", d / "cut.mkv");
         fs::resize_file(d / "cut.mkv", size / 2);
         return d / "cut.mkv";
       },
       "read: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh slot for each case, since the failed flag of the case before would end the wait in
    // run at once.
    slot = std::make_shared<bgeffect::video::FrameSlot>();
    auto file = c.make(dir.p);
    testing::internal::CaptureStderr();
    // Returns after the reader is joined, so everything it printed is in the captured text. The
    // three seconds are an upper limit, cut short as soon as the slot is marked failed.
    auto first = run(file, milliseconds(3000));
    std::string err = testing::internal::GetCapturedStderr();
    // A clip that cannot be opened reports false. The other cases open well, report true and fail
    // only later, while frames are read.
    EXPECT_EQ(first, std::optional<bool>(c.text_start != "open: "));
    EXPECT_TRUE(slot->failed);
    std::string prefix = "[backgrounds] video " + file.string() + ": " + c.text_start;
    EXPECT_NE(err.find(prefix), std::string::npos) << err;
    if (std::string(c.what) == "announces too many pixels") {
      EXPECT_NE(err.find("9000x9000"), std::string::npos) << err;
    }
  }
}

}  // namespace
