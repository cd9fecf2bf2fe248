// The viewer's video sink publishing into the shared host state.
#include <gtest/gtest.h>

#include "app/host_state.hpp"
#include "media/codec/h264_encoder.hpp"
#include "media/codec/h264_x264.hpp"
#include "media/codec/layer.hpp"
#include "media/codec/video_queue_decode.hpp"
#include "media/codec/video_sink_host.hpp"
#include "h264_test_util.hpp"

namespace {

using videoq::HostVideoSink;

std::shared_ptr<app_core::HostState> new_state() { return app_core::make_host_state({}); }

// Sets all four bytes of a pixel to v, alpha included, so alpha is opaque only for v = 255.
std::vector<uint8_t> grey(uint32_t w, uint32_t h, uint8_t v) { return std::vector<uint8_t>(size_t{w} * h * 4, v); }

TEST(HostVideoSink, PublishesThePictureWithItsSequenceAndAsksForARepaint) {
  auto hs = new_state();
  int repaints = 0;
  // The callback stands for the window's repaint request; the counter shows that one publish asks
  // exactly once.
  hs->ui_context.set(app_core::UiContextHandle{[&] { ++repaints; }});
  HostVideoSink sink(hs);
  auto rgba = grey(8, 4, 7);
  // The buffer is passed by reference and given up to the sink: afterwards rgba holds whatever the
  // sink handed back, not this picture.
  sink.publish(rgba, 8, 4, 1);
  auto vp = hs->video_picture.get();
  ASSERT_TRUE(vp.picture);
  EXPECT_EQ(vp.seq, 1u);
  EXPECT_EQ(vp.picture->width, 8u);
  EXPECT_EQ(vp.picture->rgba, grey(8, 4, 7));
  EXPECT_EQ(hs->picture_seq.load(), 1u);
  EXPECT_EQ(hs->picture_kind.load(), app_core::kPictureVideo);
  EXPECT_EQ(repaints, 1);
}

TEST(HostVideoSink, TheSequenceNeverGoesBackBehindJpegPictures) {
  auto hs = new_state();
  HostVideoSink sink(hs);
  hs->picture_seq = 10;  // the JPEG path published ten pictures
  auto rgba = grey(2, 2, 1);
  // The caller's number 1 is behind the stored 10, so the picture gets 10 + 1 = 11. A reader that
  // looks for a higher number would otherwise miss it. The number really used is also written to
  // the sink's statistics.
  sink.publish(rgba, 2, 2, 1);
  EXPECT_EQ(hs->video_picture.get().seq, 11u);
  EXPECT_EQ(sink.stats().picture_seq.load(), 11u);
  rgba = grey(2, 2, 2);
  // 12 is already past the stored 11 and is used unchanged.
  sink.publish(rgba, 2, 2, 12);
  EXPECT_EQ(hs->picture_seq.load(), 12u);
}

TEST(HostVideoSink, ThePreviousBufferComesBackOnlyWhenNobodyHoldsIt) {
  auto hs = new_state();
  HostVideoSink sink(hs);
  auto rgba = grey(4, 4, 1);
  sink.publish(rgba, 4, 4, 1);
  EXPECT_TRUE(rgba.empty()) << "nothing published before";
  // A second owner of picture 1. While it exists the next publish cannot take the buffer back and
  // leaves rgba empty, so the caller has to allocate.
  auto held = hs->video_picture.get().picture;  // the window still draws picture 1
  rgba = grey(4, 4, 2);
  sink.publish(rgba, 4, 4, 2);
  EXPECT_TRUE(rgba.empty());
  EXPECT_EQ(held->rgba, grey(4, 4, 1)) << "a held picture is never written";
  // Picture 2 has had no owner besides the host state, so at the next publish its buffer comes
  // back through rgba with the old bytes still in it.
  held.reset();
  rgba = grey(4, 4, 3);
  sink.publish(rgba, 4, 4, 3);
  EXPECT_EQ(rgba, grey(4, 4, 2)) << "picture 2's buffer is reused";
}

TEST(HostVideoSink, TheOverlayLayerIsLaidOverTheVideo) {
  auto hs = new_state();
  HostVideoSink sink(hs);
  auto layer = layer::Layer::create(128, 64);
  ASSERT_TRUE(layer);
  auto l = std::make_shared<layer::Layer>(std::move(*layer));
  // Alpha 200 tells the two tile states apart: an opaque tile is copied without a look at alpha,
  // while a mixed tile takes over only pixels whose alpha is 255.
  std::fill(l->pixels.begin(), l->pixels.end(), 200);  // alpha 200 everywhere
  // Two states for a picture 128 wide: the left half is opaque, the right half mixed. Columns 69
  // and 70, checked below, lie in the mixed half.
  l->tile_states = {layer::kOpaque, layer::kMixed};
  // One pixel of the mixed tile is fully opaque.
  const size_t px = (size_t{3} * 128 + 70) * 4;
  l->pixels[px] = 9, l->pixels[px + 3] = 255;
  hs->overlay_layer.set(l);
  auto rgba = grey(128, 64, 50);
  sink.publish(rgba, 128, 64, 1);
  auto pic = hs->video_picture.get().picture;
  EXPECT_EQ(pic->rgba[0], 200) << "opaque tile copied whole";
  EXPECT_EQ(pic->rgba[(size_t{3} * 128 + 69) * 4], 50) << "mixed tile: only alpha 255";
  EXPECT_EQ(pic->rgba[px], 9);
  // A layer of another size is left out.
  auto small = grey(64, 64, 50);
  // The 128x64 layer is still set, but it does not fit a 64x64 picture, so the video stays as
  // decoded.
  sink.publish(small, 64, 64, 2);
  EXPECT_EQ(hs->video_picture.get().picture->rgba[0], 50);
}

TEST(HostVideoSink, TextsAndRequestsGoToTheHostState) {
  auto hs = new_state();
  HostVideoSink sink(hs);
  sink.set_decoder_label("libavcodec (CPU)");
  sink.set_status("Verbunden - H.264 64x64 (libavcodec)");
  // The flag is set through the sink's statistics and read back from the host state below, so both
  // sides must refer to the same value.
  sink.stats().video_keyframe_wait = true;
  // The request is not sent from here; it raises a counter in the host state.
  sink.send_msg(proto::NeedKeyframe{});
  EXPECT_EQ(hs->decoder_info.get(), "libavcodec (CPU)");
  EXPECT_EQ(hs->viewer_status.get(), "Verbunden - H.264 64x64 (libavcodec)");
  EXPECT_EQ(hs->pending_keyframes.load(), 1u);
  EXPECT_EQ(hs->keyframe_wait.load(), 1);
}

TEST(HostVideoSink, TheDecodeLoopPublishesDecodedVideoIntoTheHostState) {
  h264_test::LogDir logs;
  auto hs = new_state();
  auto sink = std::make_shared<HostVideoSink>(hs);
  auto queue = std::make_shared<videoq::VideoQueue>(sink, base::system_clock());
  videoq::DecodeLoop loop(queue, videoq::host_decode_options());
  // x264 is the only candidate, so the test does not depend on the encoders a machine offers.
  auto enc = h264::H264Encoder::open_from({{}, {h264::x264_candidate()}}, 64, 64, 30, 2'000'000);
  ASSERT_TRUE(enc);
  // Uniform pictures with luma 60, 100 and 140; chroma 128 is neutral and keeps them grey.
  for (uint32_t t = 0; t < 3; ++t) {
    auto packets = enc->encode_nv12(h264_test::uniform_nv12(64, 64, uint8_t(60 + 40 * t), 128, 128));
    ASSERT_TRUE(packets);
    for (auto& p : *packets) queue->push(64, 64, p.key, std::move(p.data));
    // Decodes on the test's own thread until step() reports nothing left, so the queue is drained
    // before the next picture and no timing is involved.
    while (loop.step()) {
    }
  }
  auto vp = hs->video_picture.get();
  ASSERT_TRUE(vp.picture);
  EXPECT_EQ(vp.picture->width, 64u);
  // Studio range puts black at 16 and white at 235: (140 - 16) * 255 / 219 = 144.4. The tolerance
  // of 6 covers coding loss.
  EXPECT_NEAR(vp.picture->rgba[0], 144, 6) << "luma 140 in studio range";
  EXPECT_EQ(vp.picture->rgba[3], 255);
  EXPECT_GE(hs->decoded_count.load(), 1u);
  EXPECT_EQ(hs->decoder_info.get().find("(CPU)") != std::string::npos, true);
  EXPECT_GE(hs->video.shown.load(), 1u);
}

}  // namespace
