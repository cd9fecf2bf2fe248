// The host's picture side on the real X server: the screen backend feeding the real
// capture loop and encoder thread, checked by decoding what the viewer would get.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "host/capture_loop.hpp"
#include "host/session_media.hpp"
#include "media/capture/dxgi_capturer.hpp"
#include "media/codec/colour_convert.hpp"
#include "media/codec/h264_decoder.hpp"
#include "media/codec/image_codec.hpp"
#include "pipeline_fakes.hpp"
#include "tests/media_capture/x11_fixture.hpp"

namespace {

using namespace pipetest;

struct Rgb {
  int r, g, b;
};
// Splits 0xRRGGBB, for example 0xc03020 into 192, 48, 32.
Rgb rgb_of(uint32_t v) { return {int(v >> 16 & 255), int(v >> 8 & 255), int(v & 255)}; }

// Checks red, green and blue separately, each within `tol`, because JPEG and video coding do not
// return exact colours. The fourth byte, alpha, is not looked at.
void expect_close(const uint8_t* px, uint32_t want, int tol, const std::string& where) {
  Rgb w = rgb_of(want);
  EXPECT_NEAR(px[0], w.r, tol) << where;
  EXPECT_NEAR(px[1], w.g, tol) << where;
  EXPECT_NEAR(px[2], w.b, tol) << where;
}

class PipelineX11 : public capture::testing::X11Test {
 protected:
  // `media` is declared after `out`, so it is destroyed first, while the outbox its threads send
  // to still exists. The session lives on the heap, so its address stays the same when `start`
  // hands it over.
  struct Session {
    Outbox out;
    hostside::MediaThreads media;
    hostside::Flag use_h264 = flag();
  };

  // Neither a capture world nor a clock is set, so the session runs with the defaults of its
  // arguments instead of the scripted screen.
  std::unique_ptr<Session> start(bool h264, hostside::EncoderSwitches sw = {}) {
    auto s = std::make_unique<Session>();
    s->use_h264->store(h264);
    hostside::SessionMediaArgs a;
    a.send = s->out.sink();
    a.use_h264 = s->use_h264;
    a.switches = sw;
    hostside::LoopSettings ls;
    ls.no_direct = true;
    a.loop_settings = ls;
    s->media = hostside::start_session_media(std::move(a));
    return s;
  }

  // Polls until `pred` holds on the session's messages (at most 10 s).
  template <class P>
  bool wait_for(Session& s, P pred) {
    for (int i = 0; i < 500; ++i) {
      {
        // The lock is held only while `pred` reads the messages and is released before the sleep,
        // so the media threads can append in between. `pred` should work on the vector it is given
        // and not go back to the outbox.
        std::lock_guard lk(s.out.mu);
        if (pred(s.out.msgs)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Red fills the top left quarter and green the bottom right; the other two keep the blue
  // background. The tests sample points well inside these areas, away from edges where lossy
  // coding mixes colours.
  void draw_scene() {
    fill(0, 0, 1920, 1080, 0x204060);
    fill(0, 0, 960, 540, 0xc03020);
    fill(960, 540, 960, 540, 0x20c040);
  }
};

template <class T>
bool has(const std::vector<proto::Msg>& msgs) {
  return std::any_of(msgs.begin(), msgs.end(), [](const proto::Msg& m) { return std::holds_alternative<T>(m); });
}

TEST_F(PipelineX11, TheScreenArrivesAsJpegAndAChangeAsTiles) {
  draw_scene();
  auto s = start(false);
  ASSERT_TRUE(wait_for(*s, has<proto::Frame>)) << "no Frame within 10 s";
  auto frames = s->out.all<proto::Frame>();
  ASSERT_EQ(frames[0].width, 1920u);
  auto pic = imagecodec::decode_rgba(frames[0].jpeg, 1920, 1080);
  ASSERT_TRUE(pic);
  auto at = [&](uint32_t x, uint32_t y) { return pic->rgba.data() + (size_t{y} * 1920 + x) * 4; };
  expect_close(at(400, 300), 0xc03020, 12, "top left");
  expect_close(at(1400, 800), 0x20c040, 12, "bottom right");
  expect_close(at(1400, 200), 0x204060, 12, "top right");
  EXPECT_EQ(s->out.count<proto::ScreenInfo>(), 1u);
  EXPECT_EQ(s->out.count<proto::Monitors>(), 1u);

  // The block covers x 1280 to 1407 and y 128 to 255, so the probe point (1300, 150) used below
  // lies inside it, in the quarter that was plain blue.
  fill(1280, 128, 128, 128, 0xf0f0f0);
  ASSERT_TRUE(wait_for(*s, [](const std::vector<proto::Msg>& msgs) {
    for (const auto& m : msgs)
      if (auto* t = std::get_if<proto::Tiles>(&m))
        for (const auto& tile : t->tiles)
          if (tile.x <= 1300 && tile.x + tile.w > 1300 && tile.y <= 150 && tile.y + tile.h > 150) return true;
    return false;
  })) << "the change did not arrive as tiles";
  // Each tile over the probe point is decoded, and not just the one that ended the wait. The range
  // check also keeps `150 - tile.y` and `1300 - tile.x` from wrapping below zero. For a tile at
  // (1280, 128) the pixel read is (20, 22).
  for (const auto& t : s->out.all<proto::Tiles>()) {
    for (const auto& tile : t.tiles) {
      if (!(tile.x <= 1300 && tile.x + tile.w > 1300 && tile.y <= 150 && tile.y + tile.h > 150)) continue;
      auto tp = imagecodec::decode_rgba(tile.jpeg, tile.w, tile.h);
      ASSERT_TRUE(tp);
      expect_close(tp->rgba.data() + (size_t{150 - tile.y} * tile.w + (1300 - tile.x)) * 4, 0xf0f0f0, 12, "tile");
    }
  }
  s->media.stop();
}

TEST_F(PipelineX11, WithH264TheVideoStartsWithAKeyFrameThatDecodesToTheScreen) {
  draw_scene();
  auto s = start(true);
  // Returns a predicate for `wait_for` that holds once `n` Video messages have arrived.
  auto videos_at_least = [](size_t n) {
    return [n](const std::vector<proto::Msg>& msgs) {
      return size_t(std::count_if(msgs.begin(), msgs.end(), [](const proto::Msg& m) {
               return std::holds_alternative<proto::Video>(m);
             })) >= n;
    };
  };
  ASSERT_TRUE(wait_for(*s, videos_at_least(1))) << "no video within 10 s";
  fill(1280, 128, 128, 128, 0xf0f0f0);  // a change: the next picture follows
  ASSERT_TRUE(wait_for(*s, videos_at_least(2))) << "the change did not arrive as video";
  // Stopping first means that the list of videos read next is final.
  s->media.stop();
  auto videos = s->out.all<proto::Video>();
  EXPECT_TRUE(videos[0].key);
  EXPECT_EQ(videos[0].width, 1920u);
  EXPECT_EQ(s->out.count<proto::Frame>(), 0u);
  auto dec = h264::H264Decoder::open(1920, 1080, false);
  ASSERT_TRUE(dec);
  bool picture = false;
  // Later pictures build on earlier ones, so the messages are decoded from the first on and in
  // order. An input need not yield a picture, so one success is enough. The colours are then read
  // from the decoder's last picture, which must already contain the change.
  for (const auto& v : videos) {
    auto r = h264::process_input(*dec, v.data);
    ASSERT_TRUE(r) << r.error().text();
    picture |= *r;
  }
  ASSERT_TRUE(picture);
  std::vector<uint8_t> rgba;
  // The decoder's rows may be longer than the visible width, so stride and height are passed along
  // with the visible size.
  ASSERT_TRUE(h264::nv12_to_rgba(dec->picture, dec->visible_width(), dec->visible_height(), dec->stride,
                                 dec->height, rgba));
  auto at = [&](uint32_t x, uint32_t y) { return rgba.data() + (size_t{y} * dec->visible_width() + x) * 4; };
  expect_close(at(400, 300), 0xc03020, 16, "top left");
  expect_close(at(1400, 800), 0x20c040, 16, "bottom right");
  expect_close(at(1340, 190), 0xf0f0f0, 16, "the change");
}

// The viewer's wish for H.264 stays set during the whole session; the host's switch wins over it,
// and pictures go out as JPEG without a single Video message.
TEST_F(PipelineX11, WithNoH264TheSameSessionSendsJpeg) {
  draw_scene();
  hostside::EncoderSwitches sw;
  sw.no_h264 = true;
  auto s = start(true, sw);
  ASSERT_TRUE(wait_for(*s, has<proto::Frame>)) << "no JPEG picture although the viewer asked for video";
  s->media.stop();
  EXPECT_EQ(s->out.count<proto::Video>(), 0u);
}

// The NV12 pictures the capture loop hands to the encoder are kept up to date from the
// damage the screen backend reports; after every change the newest one must equal a
// whole conversion of the screen, also with the buffers the encoder gives back.
TEST_F(PipelineX11, PicturesForTheEncoderEqualAWholeConversionOfTheScreenAfterEachChange) {
  constexpr uint32_t W = 1920, H = 1080;
  draw_scene();
  LoopRig rig;
  rig.args.video_wanted->store(true);
  // Turns the refine off, so the cycles deal only with pictures for the encoder.
  rig.args.settings.no_refine = [] { return true; };
  rig.args.world.open = [](bool, unsigned) -> hostside::CapturerPtr {
    auto c = capture::DxgiCapturer::open(0);
    // A failed open becomes a null capturer, which makes the start assertion below fail.
    return c ? std::move(*c) : nullptr;
  };
  hostside::CaptureLoop loop(rig.args);
  ASSERT_TRUE(loop.start());
  ASSERT_EQ(loop.capturer()->size(), (std::pair<uint32_t, uint32_t>{W, H}));

  std::optional<hostside::EncoderInput> held;  // what the encoder works on; given back at the next one
  // Damage from the X server arrives with a delay, so the loop is cycled for 400 ms of real time
  // and the newest picture is kept. Each older one goes back with its generation, which tells the
  // loop how far behind that buffer is when it is used again. Without the return, reused buffers
  // would go untested.
  auto settle = [&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    while (std::chrono::steady_clock::now() < until) {
      loop.cycle();
      if (auto p = rig.take_picture()) {
        ASSERT_TRUE(p->nv12);
        if (held) rig.args.pictures->give_back(std::move(held->pixels), held->generation);
        held = std::move(p);
      }
    }
  };
  // The reference comes from a newly opened capturer and converts rows 0 to H in one go, so it
  // owes nothing to earlier damage. A failing ASSERT leaves only this lambda; the steps after it
  // still run.
  auto expect_screen = [&](const std::string& step) {
    auto ref_cap = capture::DxgiCapturer::open(0);
    ASSERT_TRUE(ref_cap);
    ASSERT_EQ((*ref_cap)->next_frame(500), capture::GrabOutcome::NewFrame);
    const capture::CapturedFrame f = (*ref_cap)->frame();
    std::vector<uint8_t> want(h264::nv12_size(W, H));
    ASSERT_TRUE(h264::pixels_to_nv12_rows(f.pixels, f.bgra, W, H, 0, H, want));
    ASSERT_TRUE(held) << step << ": no picture";
    // Equal sizes are needed before the byte loop, which checks only the end of `want`.
    ASSERT_EQ(held->pixels.size(), want.size()) << step;
    size_t first = 0;
    while (first < want.size() && held->pixels[first] == want[first]) ++first;
    // NV12 stores W * H = 2,073,600 luma bytes first, then chroma rows of W bytes, each covering
    // two picture rows. A difference at byte 2,075,520 is thus reported as chroma row 1.
    EXPECT_EQ(first, want.size()) << step << ": first difference at byte " << first
                                  << (first < size_t{W} * H ? " (luma row " : " (chroma row ")
                                  << (first < size_t{W} * H ? first / W : (first - size_t{W} * H) / W) << ")";
  };

  settle();
  expect_screen("first picture");
  struct Step {
    const char* name;
    std::function<void()> draw;
  } steps[] = {
      {"odd offset and size", [&] { put_pattern(301, 77, 33, 19); }},
      {"one pixel", [&] { fill(1001, 999, 1, 1, 0xffffff); }},
      {"right and bottom edges", [&] {
         // Three areas touching the right or bottom edge, with odd widths and heights, so the
         // chroma pairs at the border are only partly covered.
         fill(int(W) - 3, 500, 3, 41, 0x10e0e0);
         fill(700, int(H) - 1, 57, 1, 0xe01010);
         put_pattern(int(W) - 17, int(H) - 13, 17, 13);
       }},
      {"overlapping rectangles between grabs", [&] {
         fill(400, 400, 200, 120, 0x808000);
         fill(501, 451, 201, 121, 0x0000c0);
         put_pattern(451, 381, 101, 171);
       }},
      {"many small rectangles on many rows", [&] {
         // The last rectangle starts at x = 13 + 31 * 59 = 1842 and y = 17 + 17 * 59 = 1020, so
         // the whole series stays on the screen. Starts alternate between odd and even.
         for (int i = 0; i < 60; ++i) fill(13 + 31 * i, 17 + 17 * i, 3 + i % 5, 2 + i % 3, 0x30a050 + uint32_t(i));
       }},
      {"the whole screen", [&] { fill(0, 0, int(W), int(H), 0x3070b0); }},
      {"a change after the whole screen", [&] { put_pattern(1599, 3, 41, 29); }},
  };
  // The steps build on each other: the screen and the buffers in circulation carry over, and the
  // last step is meant to follow a whole-screen change.
  for (const auto& st : steps) {
    st.draw();
    settle();
    expect_screen(st.name);
  }
  loop.finish();
}

}  // namespace
