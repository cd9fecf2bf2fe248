/*
 * Applies the host's picture messages to the viewer's state. Full frames and tiles go into the
 * SlotValue, which is then published under a new sequence number; refinements patch the published
 * picture itself, and damage clears areas of the overlay layer. Tiles and refinements apply only
 * where the sizes match.
 */
#include "viewer/session/viewer_picture.hpp"

#include <cstring>

#include "media/codec/image_codec.hpp"
#include "media/codec/layer.hpp"
#include "media/codec/picture_limits.hpp"
#include "media/codec/refine.hpp"

namespace main {

void publish(const SlotValue& value, app_core::HostState& shared) {
  // fetch_add returns the old value, so one is added to get this picture's own number; watch_tick
  // recognises a new picture by it.
  uint64_t seq = shared.picture_seq.fetch_add(1) + 1;
  app_core::Picture p{value.pixels, value.width, value.height, seq};
  shared.picture.set(std::move(p));
}

}  // namespace main

namespace viewer {
namespace {

// Shared by the RGB and RGBA forms: `bpp` bytes a source pixel, alpha forced to 255.
bool blit(std::span<uint8_t> picture, uint32_t pw, uint32_t ph, uint32_t x, uint32_t y,
          std::span<const uint8_t> src, uint32_t w, uint32_t h, unsigned bpp) {
  if (w == 0 || h == 0) return false;
  // Adding in 64 bits keeps a huge offset from wrapping: in 32 bits, 4294967295 + 2 would be 1 and
  // pass.
  if (uint64_t(y) + h > ph || uint64_t(x) + w > pw) return false;
  if (src.size() < uint64_t(w) * h * bpp) return false;
  if (picture.size() < uint64_t(pw) * ph * 4) return false;
  for (uint32_t row = 0; row < h; ++row) {
    const uint8_t* s = src.data() + size_t(row) * w * bpp;
    // Row 1 and x 2 in a picture 10 wide start at byte (1 * 10 + 2) * 4 = 48.
    uint8_t* d = picture.data() + (size_t(y + row) * pw + x) * 4;
    for (uint32_t col = 0; col < w; ++col, s += bpp, d += 4) {
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
      d[3] = 255;
    }
  }
  return true;
}

}  // namespace

bool blit_rgb(std::span<uint8_t> picture, uint32_t picture_width, uint32_t picture_height, uint32_t x, uint32_t y,
              std::span<const uint8_t> rgb, uint32_t width, uint32_t height) {
  return blit(picture, picture_width, picture_height, x, y, rgb, width, height, 3);
}

PictureEffect apply_frame(const proto::Frame& m, main::SlotValue& picture, app_core::HostState& shared) {
  // Set before the checks, so a frame that is refused or fails to decode still reports its bytes
  // and one picture, while the old picture stays.
  PictureEffect e{m.jpeg.size(), 1};
  shared.picture_kind.store(app_core::kPictureJpeg);
  if (!picture::size_allowed(m.width, m.height)) return e;
  auto decoded = imagecodec::decode_rgba(m.jpeg, picture::kMaxSide, picture::kMaxSide);
  if (!decoded || decoded->width == 0 || decoded->height == 0) return e;
  picture.set(decoded->width, decoded->height, std::move(decoded->rgba));
  main::publish(picture, shared);
  return e;
}

PictureEffect apply_tiles(const proto::Tiles& m, main::SlotValue& picture, app_core::HostState& shared) {
  PictureEffect e;
  // Tiles only change parts of a picture, so they need a complete one of exactly the stated size.
  if (picture.width != m.width || picture.height != m.height ||
      picture.pixels.size() != uint64_t(m.width) * m.height * 4)
    return e;
  bool drawn = false;
  for (const auto& t : m.tiles) {
    e.bytes += t.jpeg.size();
    auto d = imagecodec::decode_rgba(t.jpeg, m.width, m.height);
    if (!d) continue;
    // The |= evaluates blit for each decoded tile, so a tile outside the picture does not keep the
    // others from being drawn.
    drawn |= blit(picture.pixels, m.width, m.height, t.x, t.y, d->rgba, d->width, d->height, 4);
  }
  // One publish covers the whole message, so readers do not get a new number for every tile.
  if (drawn) {
    e.pictures = 1;
    ++picture.updates;
    main::publish(picture, shared);
  }
  return e;
}

PictureEffect apply_refine(const proto::Refine& m, app_core::HostState& shared) {
  PictureEffect e;
  for (const auto& t : m.tiles) e.bytes += t.jpeg.size();
  shared.overlay_layer.with([&](std::shared_ptr<layer::Layer>& l) {
    if (l && l->width == m.width && l->height == m.height) l->draw_tiles(m.tiles);
  });
  bool changed = false;
  shared.picture.with([&](std::optional<app_core::Picture>& p) {
    if (!p || p->width != m.width || p->height != m.height) return;
    if (!refine::apply_tiles(p->rgba, p->width, p->height, m.tiles)) return;
    // The number changes inside the same locked access as the pixels, so a reader using the slot
    // sees both together.
    p->seq = shared.picture_seq.fetch_add(1) + 1;
    changed = true;
  });
  if (changed) shared.refine_count.fetch_add(1);
  return e;
}

void apply_damage(const proto::Damage& m, app_core::HostState& shared) {
  shared.overlay_layer.with([&](std::shared_ptr<layer::Layer>& l) {
    if (!l || l->width != m.width || l->height != m.height) {
      auto fresh = layer::Layer::create(m.width, m.height);
      if (!fresh) return;  // a size beyond the limits: keep what is there
      // Replaces the pointer rather than the layer's contents, so a holder of the old layer keeps
      // it unchanged.
      l = std::make_shared<layer::Layer>(std::move(*fresh));
    }
    l->clear_rects(m.rects);
  });
}

}  // namespace viewer
