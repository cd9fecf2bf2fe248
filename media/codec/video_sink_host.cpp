/*
 * Connects the decode thread to the viewer's shared host state. A converted picture gets the
 * overlay layer copied over it, takes a number in the host's picture sequence, is stored for
 * drawing and triggers a repaint. The counters live in the sink's own atomics and are copied to
 * the host state after each message and each publish. Pixel buffers go round between the decode
 * loop and the published pictures, so that a steady stream needs few allocations.
 */
#include "media/codec/video_sink_host.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

#include "app/host_state.hpp"
#include "media/codec/colour_convert.hpp"
#include "media/codec/layer.hpp"
#include "media/codec/video_queue_decode.hpp"

namespace videoq {

namespace {
constexpr uint32_t kLayerTile = 64;
}

void compose_layer(const layer::Layer& l, std::span<uint8_t> rgba, uint32_t width, uint32_t height) {
  // A layer of another picture size is ignored, and the buffers are measured here because the
  // copies below have no bounds checks of their own.
  if (l.width != width || l.height != height || l.pixels.size() != rgba.size()) return;
  if (rgba.size() != size_t{width} * height * 4 || l.tile_states.size() < size_t{l.cols} * l.rows) return;
  for (uint32_t row = 0; row < l.rows; ++row) {
    const uint32_t y0 = row * kLayerTile, y1 = std::min(height, y0 + kLayerTile);
    for (uint32_t col = 0; col < l.cols; ++col) {
      const uint8_t flag = l.state(col, row);
      if (flag == layer::kClear) continue;
      // Edge tiles are cut to the picture: at width 100 the second tile spans 64 to 100. A tile
      // wholly outside is skipped.
      const uint32_t x0 = col * kLayerTile, x1 = std::min(width, x0 + kLayerTile);
      if (x0 >= x1 || y0 >= y1) continue;
      for (uint32_t y = y0; y < y1; ++y) {
        const size_t off = (size_t{y} * width + x0) * 4, n = size_t{x1 - x0} * 4;
        const uint8_t* src = l.pixels.data() + off;
        uint8_t* dst = rgba.data() + off;
        if (flag == layer::kOpaque) {
          std::memcpy(dst, src, n);
          continue;
        }
        // Any alpha other than 255 leaves the video pixel as it is; nothing is blended.
        for (size_t i = 0; i < n; i += 4)
          if (src[i + 3] == 255) std::memcpy(dst + i, src + i, 4);
      }
    }
  }
}

HostVideoSink::HostVideoSink(std::shared_ptr<app_core::HostState> state) : state_(std::move(state)) {}

void HostVideoSink::send_msg(proto::Msg msg) {
  state_->send_msg(std::move(msg));
  sync_figures();
}

void HostVideoSink::set_status(std::string text) { state_->set_status(std::move(text)); }

void HostVideoSink::set_decoder_label(std::string label) { state_->decoder_info.set(std::move(label)); }

// Each figure is loaded by itself, so the copy is no snapshot of one moment.
void HostVideoSink::sync_figures() {
  app_core::VideoFigures& v = state_->video;
  const VideoStats& s = stats_;
  v.received = s.video_received.load();
  v.dropped = s.video_dropped.load();
  v.keyframe_requests = s.video_keyframe_requests.load();
  v.to_decoder = s.video_to_decoder.load();
  v.decoded = s.video_decoded.load();
  v.skipped = s.video_skipped.load();
  v.shown = s.video_shown.load();
  v.shown_since_poll = s.video_shown_since_poll.load();
  v.queue_max = s.video_queue_max.load();
  v.queue_len = s.video_queue_len.load();
  v.wait_us_sum = s.video_wait_us_sum.load();
  v.wait_count = s.video_wait_count.load();
  v.wait_us_max = s.video_wait_us_max.load();
  v.decode_us_sum = s.video_decode_us_sum.load();
  v.decode_count = s.video_decode_count.load();
  v.decode_us_max = s.video_decode_us_max.load();
  v.convert_us_sum = s.video_convert_us_sum.load();
  v.convert_count = s.video_convert_count.load();
  v.convert_us_max = s.video_convert_us_max.load();
  state_->keyframe_wait = s.video_keyframe_wait.load() ? 1 : 0;
  state_->decoded_count = s.video_decoded.load();
}

void HostVideoSink::publish(std::vector<uint8_t>& rgba, uint32_t width, uint32_t height, uint64_t seq) {
  state_->overlay_layer.with([&](const std::shared_ptr<layer::Layer>& l) {
    if (l) compose_layer(*l, rgba, width, height);
  });
  // JPEG pictures count in the same sequence, so a video picture never goes back in it.
  uint64_t cur = state_->picture_seq.load(), use = 0;
  do {
    // With seq 5 and the host at 7 this gives 8; a failed exchange reloads cur and the number is
    // worked out again.
    use = std::max(seq, cur + 1);
  } while (!state_->picture_seq.compare_exchange_weak(cur, use));
  // Written back so that the decode loop's next number follows this one: 9 after 8.
  stats_.picture_seq.store(use);

  auto pic = std::make_shared<app_core::Picture>();
  pic->rgba = std::move(rgba);
  pic->width = width;
  pic->height = height;
  pic->seq = use;
  state_->video_picture.set(app_core::VideoPicture{use, pic});
  state_->picture_kind = app_core::kPictureVideo;

  // The previous buffer comes back for reuse once nobody else holds that picture.
  std::shared_ptr<app_core::Picture> old = std::exchange(previous_, std::move(pic));
  // The state was given the new picture first, so a count of 1 means that only this local holds
  // the old one. While a reader still does, the caller gets an empty buffer and the next
  // conversion has to fill a new one.
  if (old && old.use_count() == 1) rgba = std::move(old->rgba);
  else rgba.clear();

  sync_figures();
  auto ui = state_->ui_context.get();
  if (ui && ui->request_repaint) ui->request_repaint();
}

DecodeOptions host_decode_options() {
  // open_decoder stays empty, which makes DecodeLoop fall back to H264Decoder::open.
  DecodeOptions o;
  o.clock = base::system_clock();
  o.convert = &h264::nv12_to_rgba;
  return o;
}

DecodeThread spawn_host_decoder(std::shared_ptr<app_core::HostState> state) {
  return spawn_decoder(std::make_shared<HostVideoSink>(std::move(state)), host_decode_options());
}

}  // namespace videoq
