// The SVG loader of the icons, on librsvg and cairo.
#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "gui/svg_render.hpp"

namespace ui {

bool render_svg(std::string_view svg, uint32_t px_w, uint32_t px_h, std::vector<uint8_t>& rgba, uint32_t& out_w,
                uint32_t& out_h) {
  // Refused before anything is allocated, with the outputs untouched. At 4096 x 4096 the RGBA
  // buffer alone takes 64 MiB.
  if (px_w == 0 || px_h == 0 || px_w > 4096 || px_h > 4096) return false;
  GError* err = nullptr;
  RsvgHandle* h = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &err);
  if (!h) {
    if (err) g_error_free(err);
    return false;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(px_w), int(px_h));
  cairo_t* cr = cairo_create(surface);
  RsvgRectangle viewport{0, 0, double(px_w), double(px_h)};
  bool ok = rsvg_handle_render_document(h, cr, &viewport, &err);
  if (err) g_error_free(err);
  cairo_destroy(cr);
  // Pending drawing must reach the image before its bytes are read directly.
  cairo_surface_flush(surface);
  if (ok) {
    const uint8_t* data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    rgba.assign(size_t(px_w) * px_h * 4, 0);
    // Cairo keeps premultiplied BGRA words; the toolkit wants straight RGBA.
    for (uint32_t y = 0; y < px_h; ++y) {
      // Rows are found by the stride, since cairo may pad them. Reading whole 32-bit words makes
      // the shifts below independent of byte order.
      const uint32_t* row = reinterpret_cast<const uint32_t*>(data + size_t(y) * size_t(stride));
      for (uint32_t x = 0; x < px_w; ++x) {
        uint32_t v = row[x];
        uint8_t a = uint8_t(v >> 24);
        uint8_t* o = &rgba[(size_t(y) * px_w + x) * 4];
        // Skipping here avoids dividing by zero and leaves the zeros that assign() wrote.
        if (a == 0) continue;
        // Undoes the premultiplication, rounding to nearest: c = 64 at a = 128 gives (16320 + 64)
        // / 128 = 128. The cap keeps a channel larger than its alpha from wrapping.
        auto un = [a](uint32_t c) { return uint8_t(std::min<uint32_t>(255, (c * 255 + a / 2) / a)); };
        o[0] = un((v >> 16) & 0xff);
        o[1] = un((v >> 8) & 0xff);
        o[2] = un(v & 0xff);
        o[3] = a;
      }
    }
    out_w = px_w;
    out_h = px_h;
  }
  cairo_surface_destroy(surface);
  g_object_unref(h);
  return ok;
}

}  // namespace ui
