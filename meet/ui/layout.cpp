/*
 * Computes sizes, positions and texture ranges for the meeting window from plain numbers, and
 * shortens or cleans the texts shown in it. The functions keep no state between calls apart from
 * one cached locale, so they can be called in any order. Several build on each other:
 * tile_picture_layout uses fit, and the zoom functions, visible_span and share_crop pass through
 * clamp_zoom, so a zoom outside its range or a non-finite one is corrected in one place.
 */
#include "meet/ui/layout.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cmath>

#include "base/utf8.hpp"

namespace meetwindow {

namespace {

float finite_or(float v, float fallback) { return std::isfinite(v) ? v : fallback; }

// Full upper-casing of one character: the special mappings that grow, then the
// C library's simple mapping under a UTF-8 locale.
void append_upper(std::string& out, char32_t cp) {
  switch (cp) {
    case 0x00DF: out += "SS"; return;
    case 0xFB00: out += "FF"; return;
    case 0xFB01: out += "FI"; return;
    case 0xFB02: out += "FL"; return;
    case 0xFB03: out += "FFI"; return;
    case 0xFB04: out += "FFL"; return;
    case 0xFB05:
    case 0xFB06: out += "ST"; return;
    case 0x0149: out += "\xCA\xBC" "N"; return;
    default: break;
  }
  // Created once and kept for the whole run. If the system has no such locale the handle is null,
  // and characters beyond ASCII stay as they are, while ASCII works without it.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  char32_t up = cp;
  if (cp < 0x80) {
    if (cp >= 'a' && cp <= 'z') up = cp - 32;
  } else if (utf8) {
    up = char32_t(towupper_l(wint_t(cp), utf8));
  }
  base::utf8_append(out, up);
}

}  // namespace

std::string clean_utf8(std::string_view text) {
  if (base::is_valid_utf8(text)) return std::string(text);
  return base::utf8_encode(base::utf8_decode(text));
}

size_t char_count(std::string_view text) { return base::utf8_decode(text).size(); }

std::string ellipsize(std::string_view text, size_t n) {
  auto cps = base::utf8_decode(text);
  // "Wochenende" with n = 5 becomes "Woch…". The ellipsis counts as a character, so the result
  // never exceeds n.
  if (cps.size() <= n) return base::utf8_encode(cps);
  if (n == 0) return {};
  cps.resize(n - 1);
  std::string out = base::utf8_encode(cps);
  out += "…";
  return out;
}

// Takes the first character after each run of spaces and stops at the second word. "anna beispiel"
// gives "AB", but a word starting with ß adds "SS", so the result can be longer than two letters.
std::string initials(std::string_view name) {
  auto cps = base::utf8_decode(name);
  std::string out;
  int words = 0;
  bool in_word = false;
  for (char32_t cp : cps) {
    if (base::is_unicode_space(cp)) {
      in_word = false;
      continue;
    }
    if (!in_word) {
      in_word = true;
      append_upper(out, cp);
      if (++words == 2) break;
    }
  }
  return out.empty() ? "?" : out;
}

float picture_aspect(uint32_t width, uint32_t height) {
  return std::max(float(width) / float(std::max<uint32_t>(height, 1)), 0.05f);
}

Rect fit(Rect box, float aspect) {
  float a = std::max(finite_or(aspect, 1), 0.05f);
  float w = box.w(), h = box.h();
  float dw, dh;
  // Checks whether the full width would need more height than the box has. A 16:9 picture in a box
  // of 160 by 160 keeps the width and becomes 160 by 90, with 35 free above and below.
  if (h < w / a) {
    dw = a * h, dh = h;
  } else {
    dw = w, dh = w / a;
  }
  float cx = (box.x0 + box.x1) / 2, cy = (box.y0 + box.y1) / 2;
  return {cx - dw / 2, cy - dh / 2, cx + dw / 2, cy + dh / 2};
}

TilePicture tile_picture_layout(Rect tile, float aspect, bool screen, bool mirror, std::optional<Rect> crop) {
  TilePicture out;
  float a = std::max(finite_or(aspect, 1), 0.05f);
  float ta = tile.w() / std::max(tile.h(), 1.0f);
  // Shared screens are not cropped, since content at the edge would be lost. For cameras in a 16:9
  // tile, 4:3 differs by 0.44, above the limit of 0.36, and is letterboxed, whereas 3:2 differs by
  // 0.28 and is cropped.
  bool letterbox = screen || std::fabs(a - ta) > 0.2f * std::max(a, ta);
  if (letterbox) {
    out.dest = fit(tile, a);
  } else {
    out.dest = tile;
    if (a > ta) {  // picture wider: cut left and right
      float k = std::min(ta / a, 1.0f);
      out.uv.x0 = (1 - k) / 2, out.uv.x1 = (1 + k) / 2;
    } else {
      // For 3:2 in a 16:9 tile k is 0.84, so the texture runs from about 0.08 to 0.92 vertically.
      float k = std::min(a / std::max(ta, 0.0001f), 1.0f);
      out.uv.y0 = (1 - k) / 2, out.uv.y1 = (1 + k) / 2;
    }
  }
  if (crop) {
    Rect c = *crop;
    Rect u = out.uv;
    // The range so far is relative to the crop and is converted to the whole texture here. A crop
    // from 0.2 to 0.6 with a range of 0.1 to 0.9 gives 0.24 to 0.56.
    out.uv = {c.x0 + u.x0 * c.w(), c.y0 + u.y0 * c.h(), c.x0 + u.x1 * c.w(), c.y0 + u.y1 * c.h()};
  }
  // Mirroring is expressed by swapped ends, so x0 may be greater than x1 in the result.
  if (mirror) std::swap(out.uv.x0, out.uv.x1);
  return out;
}

std::vector<Rect> grid_layout(Rect area, size_t n) {
  std::vector<Rect> out;
  if (n == 0) return out;
  const float W = area.w(), H = area.h();
  const float cap = n == 1 ? std::min(0.7f * W, 880.0f) : INFINITY;
  float best = -INFINITY;
  size_t best_c = 1;
  // Tries each column count and keeps the one with the widest tile. Four tiles in 1000 by 600 get
  // 244, 485, 320 and 237 for one to four columns, so two columns win. On a tie the smaller count
  // stays.
  for (size_t c = 1; c <= n; ++c) {
    size_t r = (n + c - 1) / c;
    float cand = std::min({(W - 20 - float(c - 1) * 10) / float(c),
                           16.0f / 9.0f * (H - 20 - float(r - 1) * 10) / float(r), cap});
    if (cand > best) best = cand, best_c = c;
  }
  // The lower limit of 80 keeps tiles positive in a tiny area; the centred block then sticks out
  // on both sides.
  const float F = std::max(best, 80.0f), Ht = 9.0f / 16.0f * F, gap = 10;
  const size_t cols = best_c, rows = (n + cols - 1) / cols;
  const float block_h = float(rows) * Ht + float(rows - 1) * gap;
  float y = area.y0 + (H - block_h) / 2;
  out.reserve(n);
  for (size_t row = 0; row < rows; ++row) {
    // The last row may be shorter and is centred by itself: five tiles in three columns give rows
    // of 3 and 2.
    size_t in_row = std::min(cols, n - row * cols);
    float row_w = float(in_row) * F + float(in_row - 1) * gap;
    float x = area.x0 + (W - row_w) / 2;
    for (size_t k = 0; k < in_row; ++k) {
      out.push_back({x, y, x + F, y + Ht});
      x += F + gap;
    }
    y += Ht + gap;
  }
  return out;
}

std::vector<Rect> strip_layout(Rect area, size_t n, uint8_t layout, Rect& shares) {
  std::vector<Rect> out;
  shares = area;
  // Without cameras, or in layout 2, the shares keep the whole area.
  if (n == 0 || layout > 1) return out;
  if (layout == 0) {
    float sw = std::clamp(0.28f * area.w(), 120.0f, 232.0f);
    Rect strip{area.x1 - sw, area.y0, area.x1, area.y1};
    shares.x1 = strip.x0 - 10;
    // Tiles shrink so that all fit the height, but not below 48. From there on, the loop drops
    // those that would pass the lower edge by more than 2 points.
    float th = std::max(std::min(9.0f / 16.0f * sw, (strip.h() - float(n - 1) * 10) / float(n)), 48.0f);
    float tw = std::min(16.0f / 9.0f * th, sw);
    float y = strip.y0;
    float x = strip.x0 + (sw - tw) / 2;
    for (size_t i = 0; i < n; ++i) {
      if (y + th > strip.y1 + 2) break;
      out.push_back({x, y, x + tw, y + th});
      y += th + 10;
    }
  } else {
    // The upper limit of 118.125 is the height of a 16:9 tile 210 wide. Tiles in this strip do not
    // shrink with their number; the surplus is left out.
    float sh = std::clamp(0.26f * area.h(), 70.0f, 118.125f);
    Rect strip{area.x0, area.y1 - sh, area.x1, area.y1};
    shares.y1 = strip.y0 - 10;
    float tw = 16.0f / 9.0f * sh;
    float x = strip.x0;
    for (size_t i = 0; i < n; ++i) {
      if (x + tw > strip.x1 + 2) break;
      out.push_back({x, strip.y0, x + tw, strip.y1});
      x += tw + 10;
    }
  }
  return out;
}

std::vector<std::optional<Rect>> share_slots(Rect region, size_t s) {
  std::vector<std::optional<Rect>> out;
  if (s == 0) return out;
  float h = (region.h() - float(s - 1) * 10) / float(s);
  float y = region.y0;
  for (size_t i = 0; i < s; ++i) {
    if (h > 20) out.push_back(Rect{region.x0, y, region.x1, y + h});
    else out.push_back(std::nullopt);
    y += h + 10;
  }
  return out;
}

float side_bar_width(float window_width) { return std::clamp(0.45f * finite_or(window_width, 0), 220.0f, 340.0f); }

float dialog_max_height(float window_height, float heading_row_height, float widget_height) {
  // Window 700, heading 24 and widget 30 give 700 - 58 - 46 = 596.
  return std::max(window_height - (std::max(heading_row_height, widget_height) + 28) - 30 - 16, 80.0f);
}

size_t waiting_cards_shown(size_t waiting) { return waiting > 3 ? 4 : waiting; }

float control_request_anchor(size_t cards) { return 56 + 44 * float(cards); }

bool echo_fallback(const EchoStatus& e) { return e.requested < 2 && e.active >= 2; }

bool echo_notice_shown(const std::optional<EchoStatus>& echo, bool hidden, bool settings_open, bool picker_open) {
  return echo && echo_fallback(*echo) && !hidden && !settings_open && !picker_open;
}

Rect expired_card_column(Rect area) {
  // Half the height less 130, at least 12: a height of 600 gives 170. The bottom returned is that
  // of the area and not the card's.
  float top = std::max(0.5f * area.h() - 130, 12.0f);
  top = std::round(top * 32) / 32;
  float w = std::min(area.w(), 460.0f);
  float x = area.x0 + (area.w() - w) / 2;
  return {x, area.y0 + top, x + w, area.y1};
}

float side_tab_width(float available) { return std::max((available - 40) / 3 - 4, 40.0f); }

float bubble_width(float row_width) { return std::max(row_width - 50, 80.0f); }

float clamp_zoom(float zoom) {
  if (!std::isfinite(zoom)) return 1;
  zoom = std::clamp(zoom, 1.0f, 8.0f);
  // Snapping makes a zoom that has drifted close to 1 exactly 1, which the comparison in
  // share_crop relies on.
  return zoom <= 1.001f ? 1.0f : zoom;
}

float wheel_zoom(float zoom, float d) {
  zoom = clamp_zoom(zoom);
  if (!std::isfinite(d) || std::fabs(d) <= 0.5f) return zoom;
  // Scrolling by 100 points multiplies the zoom by 1.25. A large negative scroll makes the factor
  // zero or negative, and the clamp turns that into 1.
  return clamp_zoom((1 + 0.0025f * d) * zoom);
}

float zoom_out(float zoom) { return clamp_zoom(std::max(clamp_zoom(zoom) / 1.25f, 1.0f)); }
float zoom_in(float zoom) { return std::min(clamp_zoom(zoom) * 1.25f, 8.0f); }

Rect visible_span(float zoom, Point focus) {
  float u = 0.5f / clamp_zoom(zoom);
  float fx = finite_or(focus.x, 0.5f), fy = finite_or(focus.y, 0.5f);
  // Keeps the span inside the picture. Zoom 4 with focus 0.05 moves the centre to 0.125 and shows
  // 0 to 0.25.
  float cx = std::clamp(fx, u, 1 - u), cy = std::clamp(fy, u, 1 - u);
  return {cx - u, cy - u, cx + u, cy + u};
}

std::optional<Rect> share_crop(Rect visible, std::optional<Rect> sent, float zoom) {
  if (!sent && clamp_zoom(zoom) <= 1) return std::nullopt;
  Rect r = sent.value_or(Rect{0, 0, 1, 1});  // x0,y0 origin; w(),h() size
  float ox = finite_or(r.x0, 0), oy = finite_or(r.y0, 0);
  float sx = std::max(finite_or(r.w(), 1), 0.0001f), sy = std::max(finite_or(r.h(), 1), 0.0001f);
  Rect c;
  // Converts from fractions of the whole picture to fractions of the sent region. With 0.4 to 0.8
  // sent and 0.5 to 0.7 visible, the crop is 0.25 to 0.75. The ends stay at least 0.001 apart,
  // even if the two do not overlap.
  c.x0 = std::clamp((visible.x0 - ox) / sx, 0.0f, 1.0f);
  c.y0 = std::clamp((visible.y0 - oy) / sy, 0.0f, 1.0f);
  c.x1 = std::max(std::clamp((visible.x1 - ox) / sx, 0.0f, 1.0f), c.x0 + 0.001f);
  c.y1 = std::max(std::clamp((visible.y1 - oy) / sy, 0.0f, 1.0f), c.y0 + 0.001f);
  return c;
}

// The root lifts quiet levels on the bar: 0.04 fills a fifth of it.
float meter_fraction(float level) { return std::sqrt(std::clamp(finite_or(level, 0), 0.0f, 1.0f)); }

float gate_threshold_fraction(uint8_t strength, float noise_floor) {
  float s = float(std::min<uint8_t>(strength, 100));
  // Uses the same root scale as meter_fraction, so both can be drawn on one bar. Strength 50 gives
  // the factor 5, and a noise floor of 0.002 then gives 0.1.
  return std::sqrt(std::clamp((2 + 6 * s / 100) * finite_or(noise_floor, 0), 0.0f, 1.0f));
}

float bg_tile_height(float w) { return std::round(w * 9 / 16); }

bool bg_tile_matches(const BgChoice& current, uint32_t kind, std::string_view name) {
  switch (kind) {
    // An unknown kind in the current choice counts as no background.
    case 0: return current.kind < 1 || current.kind > 3;
    case 1:
    case 2: return current.kind == kind;
    case 3: return current.kind == 3 && current.text == name;
    default: return false;
  }
}

}  // namespace meetwindow
