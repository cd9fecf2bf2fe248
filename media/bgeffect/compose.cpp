#include "media/bgeffect/compose.hpp"

#include <algorithm>
#include <cmath>

#include "media/codec/meetcam_convert.hpp"

namespace bgeffect::compose {
namespace {

uint32_t place(uint32_t margin, float pos) {
  if (!std::isfinite(pos)) pos = 0.5f;
  pos = std::clamp(pos, 0.0f, 1.0f);
  auto off = uint32_t(std::lround(double(margin) * pos));
  return std::min(off, margin) & ~1u;
}

}  // namespace

bool crop_to_aspect_nv12(std::span<const uint8_t> nv12, uint32_t w, uint32_t h, uint32_t tw, uint32_t th,
                         float pos_x, float pos_y, std::vector<uint8_t>& out) {
  if (w < 2 || h < 2 || tw < 2 || th < 2) return false;
  if (nv12.size() < uint64_t(w) * h * 3 / 2) return false;
  uint64_t cw = w, ch = h;
  if (uint64_t(w) * th > uint64_t(tw) * h)
    cw = uint64_t(h) * tw / th;
  else
    ch = uint64_t(w) * th / tw;
  cw = std::min<uint64_t>(w, std::max<uint64_t>(cw, 2)) & ~1ull;
  ch = std::min<uint64_t>(h, std::max<uint64_t>(ch, 2)) & ~1ull;
  meetcam::Nv12Crop c;
  c.cw = uint32_t(cw);
  c.ch = uint32_t(ch);
  c.x0 = place(w - c.cw, pos_x);
  c.y0 = place(h - c.ch, pos_y);
  c.cx0 = c.x0 / 2;
  c.cy0 = c.y0 / 2;
  c.cpw = c.cw / 2;
  c.cph = c.ch / 2;
  return meetcam::scale_nv12_crop(nv12, w, h, c, tw, th, out);
}

}  // namespace bgeffect::compose
