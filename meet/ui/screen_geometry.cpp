/*
 * Layout arithmetic without any stored state: each function turns sizes, a level or a time into
 * numbers, so calls can come in any order and equal input gives equal output.
 */
#include "meet/ui/screen_geometry.hpp"

#include <algorithm>
#include <cmath>

namespace meetwindow {

float round_to_32th(float v) { return std::round(v * 32.0f) / 32.0f; }

float prejoin_card_width(float w) { return std::min(w, 600.0f); }
float prejoin_top_space(float h) { return round_to_32th(std::max(10.0f, (h - 560.0f) / 2)); }
float preview_height(float w) { return std::min(320.0f, std::max(120.0f, w * 9.0f / 16.0f)); }
float thumbnail_size(float w) { return std::floor(std::min(84.0f, std::max(64.0f, (w - 40.0f) / 6.0f))); }

// Aspect ratios more than 20 % apart letterbox the picture; closer ones fill the preview and cut
// the texture. In a 16:9 preview (1.78), a 4:3 picture (1.33) differs by 25 % and is letterboxed,
// while a 16:10 one (1.6) differs by 10 % and shows v from 0.05 to 0.95.
PreviewFit preview_fit(float pw, float ph, Rect r) {
  PreviewFit fit;
  fit.rect = r;
  float a = std::max(ph > 0 ? pw / ph : 0.0f, 0.05f);
  float rr = std::max(r.h() > 0 ? r.w() / r.h() : 0.0f, 0.05f);
  // Catches NaN too, which std::max lets through from its first argument.
  if (!std::isfinite(a)) a = 0.05f;
  if (std::fabs(a - rr) / std::max(a, rr) > 0.2f) {
    fit.letterbox = true;
    float w = r.w(), h = r.h();
    if (a > rr) {
      h = w / a;
    } else {
      w = h * a;
    }
    float cx = (r.x0 + r.x1) / 2, cy = (r.y0 + r.y1) / 2;
    fit.rect = {cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2};
  } else if (rr < a) {
    fit.u0 = (1 - rr / a) / 2;
    fit.u1 = (1 + rr / a) / 2;
  } else {
    fit.v0 = (1 - a / rr) / 2;
    fit.v1 = (1 + a / rr) / 2;
  }
  return fit;
}

float level_width(float level, float bar_width) {
  // NaN would survive std::clamp, so a level that is not finite counts as silence.
  float l = std::isfinite(level) ? std::clamp(level, 0.0f, 1.0f) : 0.0f;
  float w = l * bar_width;
  return w > 1 ? w : 0;
}

float waiting_card_width(float w) { return std::min(w, 420.0f); }
float waiting_top_space(float h) { return round_to_32th(std::max(12.0f, h / 2 - 120.0f)); }

std::vector<Dot> waiting_dots(double t) {
  std::vector<Dot> dots;
  for (int k = 0; k < 3; ++k) {
    float s = float(std::sin(3 * t - 0.55 * k) / 2 + 0.5);
    dots.push_back({8.0f + 14.0f * float(k), 3 * s, 0.35f + 0.65f * s});
  }
  return dots;
}

std::vector<Rect> compact_tile_rects(float left, float right, float top, float limit, size_t n) {
  std::vector<Rect> out;
  if (n == 0) return out;
  // The 40 px minimum can make the column taller than the space: top 0, limit 100 and three tiles
  // give h = 40, and the third, ending at 138, is dropped.
  float h = std::max(40.0f, (limit - top - 6.0f * float(n + 1)) / float(n));
  for (size_t k = 0; k < n; ++k) {
    float y0 = top + 6 + float(k) * (h + 6);
    if (y0 + h > limit) break;
    out.push_back({left + 6, y0, right - 6, y0 + h});
  }
  return out;
}

float compact_cards_height(size_t cards) { return 46.0f * float(cards) + 6; }

}  // namespace meetwindow
