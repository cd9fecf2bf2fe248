/*
 * Checks opening a camera and reading pictures from it, against a scripted fake device layer.
 * open_camera picks a device and format and returns a handle; a reader thread then converts
 * pictures to NV12 of the asked size and stores the newest in the handle, beside a frame count and
 * an error text. The tests follow that handle through normal delivery, end of stream, unplugging,
 * an open call that hangs, and release. The frame counter used for waiting is shared by the whole
 * process, so tests compare it with an earlier reading.
 */
#include <gtest/gtest.h>

#include <thread>

#include "media/codec/colour_convert.hpp"
#include "media/codec/meetcam_camera.hpp"
#include "media/codec/meetcam_convert.hpp"
#include "media/codec/meetcam_signal.hpp"
#include "platform/test_camera.hpp"
#include "tests/support/fake_camera.hpp"

namespace {

using namespace std::chrono;
using camdev::kMJPG;
using camdev::kNV12;
using camdev::kYUYV;
using fakecam::fmt;

std::shared_ptr<fakecam::Layer> layer_with(fakecam::Script s, std::string name = "Fake Cam",
                                           std::string link = "/dev/v4l/by-id/usb-Fake_Cam-video-index0") {
  auto l = std::make_shared<fakecam::Layer>();
  l->entries.push_back({{"/dev/video0", std::move(name), std::move(link)}, std::move(s)});
  return l;
}

meetcam::OpenOptions opts(std::shared_ptr<fakecam::Layer> l, milliseconds wait = milliseconds(3000)) {
  meetcam::OpenOptions o;
  o.layer = std::move(l);
  o.answer_wait = wait;
  return o;
}

// Waits for the next picture stored into the handle.
std::optional<meetcam::CameraPicture> next_picture(meetcam::CameraHandle& h, milliseconds limit = milliseconds(3000)) {
  auto until = steady_clock::now() + limit;
  while (steady_clock::now() < until) {
    // The count is read before take. A picture arriving between take and the wait then changes it,
    // and the wait need not run its full 50 ms.
    uint64_t n = meetcam::frame_count();
    if (auto p = h.latest->take()) return p;
    meetcam::wait_frame(n, milliseconds(50));
  }
  return std::nullopt;
}

double mean_abs_diff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // Pictures that cannot be compared give a huge difference, so they fail the tolerance check
  // instead of passing as equal.
  if (a.size() != b.size() || a.empty()) return 1e9;
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += std::abs(int(a[i]) - int(b[i]));
  return s / double(a.size());
}

TEST(OpenCamera, DeliversExactNv12AtTheAskedSize) {
  struct Case {
    const char* what;
    std::vector<camdev::NativeFormat> formats;
    uint32_t pad = 0, extra_rows = 0;
    uint32_t ask_w = 640, ask_h = 360;
    // The device's picture size the expected output is scaled from.
    uint32_t dev_w = 640, dev_h = 360;
    // Zero demands byte-for-byte equality; the MJPEG cases allow a mean difference because JPEG
    // loses detail.
    double tolerance = 0;
  };
  // Fields left out keep their defaults. With 360 extra rows the device picture counts as 640 x
  // 720 and is cropped and scaled from there. In the last case 1280 x 720 NV12 must win over YUYV
  // of the exact size, over the larger 1920 x 1080 and over 640 x 480.
  const Case cases[] = {
      {"NV12 only", {fmt(kNV12, 640, 360)}},
      {"YUYV only", {fmt(kYUYV, 640, 360)}},
      {"MJPEG only", {fmt(kMJPG, 640, 360)}, 0, 0, 640, 360, 640, 360, 3.0},
      {"NV12 larger: cropped and scaled", {fmt(kNV12, 1280, 720)}, 0, 0, 640, 360, 1280, 720},
      {"YUYV other aspect: cropped and scaled", {fmt(kYUYV, 640, 480)}, 0, 0, 640, 360, 640, 480},
      {"MJPEG larger", {fmt(kMJPG, 1280, 720)}, 0, 0, 640, 360, 1280, 720, 3.0},
      {"padded pitch", {fmt(kNV12, 640, 360)}, 64},
      {"more rows than the format", {fmt(kNV12, 640, 360)}, 0, 360, 640, 360, 640, 720},
      {"odd request", {fmt(kNV12, 640, 360)}, 0, 0, 641, 361},
      {"best native NV12 among others", {fmt(kYUYV, 640, 360), fmt(kNV12, 1920, 1080), fmt(kNV12, 640, 480),
                                          fmt(kNV12, 1280, 720)}, 0, 0, 640, 360, 1280, 720},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakecam::Script s;
    s.formats = c.formats;
    s.pad = c.pad;
    s.extra_rows = c.extra_rows;
    auto h = meetcam::open_camera(std::nullopt, c.ask_w, c.ask_h, 30, opts(layer_with(s)));
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(h->name, "Fake Cam");
    // NV12 halves its chroma in both directions, so odd sizes are rounded down: 641 x 361 becomes
    // 640 x 360.
    uint32_t w = c.ask_w & ~1u, ht = c.ask_h & ~1u;
    EXPECT_EQ(h->width, w);
    EXPECT_EQ(h->height, ht);
    std::vector<uint8_t> src, want;
    // One expected picture, pattern number 0, serves all three deliveries, so the fake has to
    // repeat the same pattern.
    camdev::test_pattern_nv12(c.dev_w, c.dev_h, 0, src);
    if (c.formats[0].fourcc == kMJPG) {
      // The fake encodes the pattern through RGB (clamping out-of-gamut colours); compare with that.
      std::vector<uint8_t> through_rgb;
      h264::rgb_to_nv12(fakecam::rgb_of_nv12_approx(src, c.dev_w, c.dev_h), c.dev_w, c.dev_h, through_rgb);
      src = through_rgb;
    }
    if (c.dev_w == w && c.dev_h == ht)
      want = src;
    else
      ASSERT_TRUE(meetcam::scale_nv12(src, c.dev_w, c.dev_h, w, ht, want));
    for (int i = 0; i < 3; ++i) {
      auto p = next_picture(*h);
      ASSERT_TRUE(p);
      ASSERT_EQ(p->width, w);
      ASSERT_EQ(p->height, ht);
      ASSERT_EQ(p->data.size(), size_t(w) * ht * 3 / 2);
      if (c.tolerance == 0)
        EXPECT_EQ(p->data, want);
      else
        EXPECT_LT(mean_abs_diff(p->data, want), c.tolerance);
    }
    EXPECT_GE(h->frames->load(), 3u);
  }
}

TEST(OpenCamera, ChoosesTheDeviceById) {
  auto l = std::make_shared<fakecam::Layer>();
  fakecam::Script s;
  s.formats = {fmt(kNV12, 640, 360)};
  l->entries.push_back({{"/dev/video0", "Integrated Webcam", "/dev/v4l/by-id/usb-A"}, s});
  l->entries.push_back({{"/dev/video2", "Logitech BRIO", "/dev/v4l/by-id/usb-B"}, s});
  l->entries.push_back({{"/dev/video4", "Logitech C920", "/dev/v4l/by-id/usb-C"}, s});
  struct Case {
    std::optional<std::string> id;
    std::string want;
  };
  // No id and an empty id both take the first device. Otherwise the id is sought in the name or
  // the link, ignoring case, and the first match wins: LOGITECH fits two devices and gives the
  // BRIO.
  const Case cases[] = {{std::nullopt, "Integrated Webcam"}, {"", "Integrated Webcam"}, {"LOGITECH", "Logitech BRIO"},
                        {"c920", "Logitech C920"},          {"/DEV/V4L/BY-ID/USB-B", "Logitech BRIO"}};
  for (const auto& c : cases) {
    auto h = meetcam::open_camera(c.id, 640, 360, 30, opts(l));
    ASSERT_TRUE(h) << c.id.value_or("-");
    EXPECT_EQ(h->name, c.want);
  }
  auto none = meetcam::open_camera("Sony", 640, 360, 30, opts(l));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "keine Kamera gefunden");
  auto empty = meetcam::open_camera(std::nullopt, 640, 360, 30, opts(std::make_shared<fakecam::Layer>()));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "keine Kamera gefunden");
  // A device without any type this reader can deliver.
  fakecam::Script grey;
  grey.formats = {fmt(camdev::fourcc('G', 'R', 'E', 'Y'), 640, 360)};
  auto nv = meetcam::open_camera(std::nullopt, 640, 360, 30, opts(layer_with(grey)));
  ASSERT_FALSE(nv);
  // rfind with position 0 tests for a prefix; the rest of the text is left open.
  EXPECT_EQ(nv.error().text().rfind("Kamera kann kein NV12: ", 0), 0u) << nv.error().text();
}

TEST(OpenCamera, EndOfStreamAndUnplugLeaveTheirTextAndTheLastPicture) {
  struct Case {
    int64_t end_after, fail_after;
    std::string text_start;
  };
  // A value of -1 leaves that kind of ending switched off, so each case ends the stream in one way
  // after three pictures.
  const Case cases[] = {{3, -1, "Kamera hat den Strom beendet"},
                        {-1, 3, "lesen: VIDIOC_DQBUF: No such device (0x00000013)"}};
  for (const auto& c : cases) {
    fakecam::Script s;
    s.formats = {fmt(kNV12, 640, 360)};
    s.end_after = c.end_after;
    s.fail_after = c.fail_after;
    auto h = meetcam::open_camera(std::nullopt, 640, 360, 30, opts(layer_with(s)));
    ASSERT_TRUE(h);
    auto until = steady_clock::now() + seconds(3);
    while (!h->error->get() && steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(5));
    ASSERT_TRUE(h->error->get());
    EXPECT_EQ(h->error->get()->rfind(c.text_start, 0), 0u) << *h->error->get();
    EXPECT_EQ(h->frames->load(), 3u);
    // The pause gives a reader that was still running time to count a fourth picture.
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(h->frames->load(), 3u);
    // The end of the stream must not empty the slot: the last picture can still be taken.
    auto p = h->latest->take();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->width, 640u);
  }
}

TEST(OpenCamera, HangingOpenFailsAndDeliversNothingLater) {
  fakecam::Script s;
  s.formats = {fmt(kNV12, 640, 360)};
  auto l = layer_with(s);
  l->hang = true;
  uint64_t before = meetcam::frame_count();
  auto t0 = steady_clock::now();
  auto h = meetcam::open_camera(std::nullopt, 640, 360, 30, opts(l, milliseconds(200)));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "Kamera antwortet nicht");
  // The wait is 200 ms; the bound lies slightly lower to allow for timer rounding.
  EXPECT_GE(steady_clock::now() - t0, milliseconds(195));
  l->release_hang();
  // The late thread opens the device, sees the stop and closes it again.
  auto until = steady_clock::now() + seconds(3);
  while (steady_clock::now() < until && !(l->opens == 1 && *l->alive == 0)) std::this_thread::sleep_for(milliseconds(5));
  // The loop above also asks for opens == 1, since alive is 0 before the late open as well. This
  // extra pause lets a stray picture show up in the frame count.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(*l->alive, 0);
  EXPECT_EQ(meetcam::frame_count(), before);
}

TEST(OpenCamera, ReleaseEndsTheThreadWithoutAText) {
  fakecam::Script s;
  s.formats = {fmt(kNV12, 640, 360)};
  auto l = layer_with(s);
  // These shared pointers outlive the handle, so its slots can still be read after the inner block
  // has destroyed it.
  std::shared_ptr<meetcam::TextSlot> error;
  std::shared_ptr<std::atomic<uint64_t>> frames;
  {
    auto h = meetcam::open_camera(std::nullopt, 640, 360, 30, opts(l));
    ASSERT_TRUE(h);
    ASSERT_TRUE(next_picture(*h));
    error = h->error;
    frames = h->frames;
  }
  // Checked without any waiting, because destroying the handle must itself finish the reader
  // thread.
  EXPECT_EQ(*l->alive, 0);  // joined: the device is closed already
  uint64_t n = frames->load();
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(frames->load(), n);
  // A release asked for by the owner is no failure, so no text may be left behind.
  EXPECT_FALSE(error->get());
}

}  // namespace
