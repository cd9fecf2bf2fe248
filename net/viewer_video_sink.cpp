/*
 * Hands a decoded picture to the shared host state: lays the overlay over it, stamps it, swaps it
 * in and asks for a repaint. The caller's vector comes back with the previous picture's buffer, so
 * its memory can be reused.
 */
#include "net/viewer_video_sink.hpp"

#include "media/codec/layer.hpp"

namespace viewer {
namespace {

// Blends the overlay layer's opaque and mixed pixels over the picture.
void lay_over(std::vector<uint8_t>& rgba, uint32_t width, uint32_t height, const layer::Layer& l) {
  // A layer of another size is skipped whole; the blend below indexes both buffers alike.
  if (l.width != width || l.height != height || l.pixels.size() != rgba.size()) return;
  for (size_t i = 0; i < rgba.size(); i += 4) {
    unsigned a = l.pixels[i + 3];
    if (a == 0) continue;
    // Blends with rounding: 200 over 100 at alpha 128 gives (25600 + 12700 + 127) / 255 = 150. The
    // picture's own alpha is not touched.
    for (size_t c = 0; c < 3; ++c)
      rgba[i + c] = uint8_t((l.pixels[i + c] * a + rgba[i + c] * (255 - a) + 127) / 255);
  }
}

}  // namespace

void HostVideoSink::publish(std::vector<uint8_t>& rgba, uint32_t width, uint32_t height, uint64_t) {
  shared_->overlay_layer.with([&](std::shared_ptr<layer::Layer>& l) {
    if (l) lay_over(rgba, width, height, *l);
  });
  uint64_t seq = shared_->picture_seq.fetch_add(1) + 1;
  std::vector<uint8_t> old;
  shared_->picture.with([&](std::optional<app_core::Picture>& p) {
    // Takes the old buffer out before the new picture replaces it; for the first picture `old`
    // stays empty.
    if (p) old = std::move(p->rgba);
    p = app_core::Picture{std::move(rgba), width, height, seq};
  });
  rgba = std::move(old);
  shared_->decoded_count.fetch_add(1);
  if (auto ui = shared_->ui_context.get(); ui && ui->request_repaint) ui->request_repaint();
}

}  // namespace viewer
