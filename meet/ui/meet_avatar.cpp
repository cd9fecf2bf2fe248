/*
 * Animates and draws a cartoon head and hands each picture to the video encoder and the own
 * preview. avatar_step paces the work: advance moves the mouth and blink values held in
 * AvatarState, render paints them into the canvas, and only then does the picture counter go up,
 * so both see the same number. The canvas is then coded and sent, unless sending is held back, and
 * copied to the preview in either case. Drawing is back to front, so the order of the shapes
 * decides what stays visible.
 */
#include "meet/ui/meet_avatar.hpp"

#include <algorithm>
#include <cmath>

#include "app/i18n.hpp"
#include "media/codec/meet_video.hpp"
#include "media/codec/meetcam_convert.hpp"
#include "meet/ui/meet_events.hpp"

namespace avatar {

namespace {

constexpr Rgb kBackground[6] = {{17, 24, 40}, {14, 42, 46}, {36, 22, 46}, {42, 33, 18}, {27, 27, 27}, {16, 46, 28}};
constexpr Rgb kSkin[6] = {{247, 217, 196}, {234, 192, 156}, {210, 160, 122},
                          {169, 116, 79},  {123, 79, 51},   {78, 49, 31}};
constexpr Rgb kHair[6] = {{27, 27, 31}, {74, 51, 36}, {139, 90, 43}, {216, 180, 106}, {176, 58, 46}, {154, 154, 166}};
constexpr Rgb kEyes[4] = {{58, 42, 30}, {47, 107, 168}, {53, 122, 78}, {107, 90, 140}};
constexpr Rgb kWhite{242, 242, 245}, kPupil{17, 17, 20}, kHighlight{255, 255, 255};
constexpr Rgb kFrame{32, 34, 40}, kMouth{110, 44, 51}, kTeeth{238, 238, 238};

// Cuts the fraction off rather than rounding. The negated test also sends NaN to 0, which a plain
// v <= 0 would let through to the cast.
uint8_t clamp_byte(double v) {
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  return static_cast<uint8_t>(v);
}

Rgb share(Rgb c, double f) { return {clamp_byte(c.r * f), clamp_byte(c.g * f), clamp_byte(c.b * f)}; }

uint32_t packed(Rgb c) { return uint32_t(c.r) | uint32_t(c.g) << 8 | uint32_t(c.b) << 16; }

}  // namespace

Rgb Canvas::at(uint32_t x, uint32_t y) const {
  const size_t i = (size_t{y} * width + x) * 3;
  // x needs its own test: an x past the width would land in the next row, still inside the buffer.
  // Points outside read as black.
  if (x >= width || i + 2 >= pixels.size()) return {};
  return {pixels[i], pixels[i + 1], pixels[i + 2]};
}

void fill_ellipse(Canvas& c, float cx, float cy, float rx, float ry, Rgb colour) {
  fill_ellipse(static_cast<AvatarCanvas&>(c), cx, cy, rx, ry, packed(colour));
}

void fill_centered_ellipse(Canvas& c, float cy, float rx, float ry, Rgb colour) {
  fill_centered_ellipse(static_cast<AvatarCanvas&>(c), cy, rx, ry, packed(colour));
}

void fill_rect(Canvas& c, float left, float top, float right, float bottom, Rgb colour) {
  fill_rect(static_cast<AvatarCanvas&>(c), left, top, right, bottom, packed(colour));
}

// The multiplier leaves 1 when divided by 80, so until the product wraps the gap follows n mod 80:
// n = 3 gives 2 + 3 + 41 = 46. The next blink is 40 to 119 pictures after n.
uint64_t next_blink(uint64_t n) { return (n - 1) + ((2'654'435'761ull * n) % 80) + 41; }

float advance(Frame& f, float own_level) {
  // A level that is not finite counts as silence, or it would stay in f.mouth for good.
  const float level = std::isfinite(own_level) ? own_level : 0.0f;
  const float t = std::clamp((level - 0.03f) * 4.0f, 0.0f, 1.0f);
  // Opens faster than it closes. Levels up to 0.03 mean shut and 0.28 means fully open: from 0 at
  // level 0.28 the mouth goes to 0.55, then to about 0.80.
  f.mouth += (t - f.mouth) * (t > f.mouth ? 0.55f : 0.25f);
  if (f.n >= f.blink && f.n < f.blink + 3) {
    // k runs -1, 0, 1 over the three blink pictures, so the lid is 0, 1, 0.
    const double k = static_cast<double>(f.n - f.blink) - 1.0;
    return static_cast<float>(1.0 - std::fabs(k));
  }
  if (f.n >= f.blink + 3) f.blink = next_blink(f.n);
  return 0.0f;
}

void render(Canvas& c, const Look& look, const Frame& f, float lid) {
  c.width = kWidth;
  c.height = kHeight;
  c.pixels.resize(size_t{kWidth} * kHeight * 3);
  const bool glasses = look[0] != 0, beard = look[1] != 0;
  // Stored values past a table's end take its last entry.
  const Rgb skin = kSkin[std::min<uint8_t>(look[2], 5)];
  const Rgb hair = kHair[std::min<uint8_t>(look[3], 5)];
  const uint8_t style = look[4];
  const Rgb eyes = kEyes[std::min<uint8_t>(look[5], 3)];
  const Rgb bg = kBackground[std::min<uint8_t>(look[6], 5)];

  for (uint32_t y = 0; y < kHeight; ++y) {
    const Rgb row = share(bg, 1.0 + 0.25 * y / 360.0);
    uint8_t* p = c.pixels.data() + size_t{y} * kWidth * 3;
    for (uint32_t x = 0; x < kWidth; ++x, p += 3) {
      p[0] = row.r;
      p[1] = row.g;
      p[2] = row.b;
    }
  }

  // The head sways by 2.88 pixels around row 180, one full swing in about 105 pictures. Every
  // later shape is placed from y0, so they move together.
  const float y0 = static_cast<float>(180.0 + 2.88 * std::sin(0.06 * static_cast<double>(f.n)));
  fill_ellipse(c, 320, y0 + 216, 151.2f, 93.6f, share(hair, 0.55));
  fill_rect(c, 293, y0 + 72, 347, y0 + 151.2f, share(skin, 0.88));
  fill_ellipse(c, 242.6f, y0, 12.6f, 18, share(skin, 0.94));
  fill_ellipse(c, 397.4f, y0, 12.6f, 18, share(skin, 0.94));
  fill_ellipse(c, 320, y0, 77.4f, 95.4f, skin);

  switch (style) {
    case 1:
      fill_rect(c, 235.4f, y0 - 19.08f, 264.2f, y0 + 108, hair);
      fill_rect(c, 375.8f, y0 - 19.08f, 404.6f, y0 + 108, hair);
      fill_centered_ellipse(c, y0 - 11.448f, 82.044f, 90.63f, hair);
      break;
    case 2:
      break;
    case 3:
      fill_centered_ellipse(c, y0 - 9.54f, 80.496f, 87.768f, hair);
      fill_rect(c, 246.47f, y0 - 40.068f, 393.53f, y0 - 20.988f, hair);
      break;
    default:
      fill_centered_ellipse(c, y0 - 15.264f, 78.948f, 82.044f, hair);
      break;
  }

  const float ye = y0 - 16.2f;
  const float eye_x[2] = {289.4f, 350.6f};
  auto eyeball = [&](float x, bool highlight) {
    fill_ellipse(c, x, ye, 17.28f, 11.52f, kWhite);
    fill_ellipse(c, x, ye, 8.9856f, 8.2944f, eyes);
    fill_ellipse(c, x, ye, 4.1472f, 3.9168f, kPupil);
    if (highlight) fill_ellipse(c, x - 3.1104f, ye - 3.2256f, 2.0736f, 1.8432f, kHighlight);
  };
  for (float x : eye_x) eyeball(x, true);
  // A skin-coloured rectangle grows down from the top of the eye; at lid 1 it ends at ye + 11.52,
  // the eye's lower edge.
  if (lid > 0.01f)
    for (float x : eye_x) fill_rect(c, x - 18.28f, ye - 12.52f, x + 18.28f, ye - 11.52f + 23.04f * lid, skin);
  for (float x : eye_x) fill_rect(c, x - 17.28f, ye - 27.648f, x + 17.28f, ye - 23.04f, share(hair, 0.85));
  if (glasses) {
    for (float x : eye_x) {
      // A skin ellipse inside the dark one leaves a ring as the rim, but it wipes the eye, so the
      // eye is painted again.
      fill_ellipse(c, x, ye, 25.92f, 19.584f, kFrame);
      fill_ellipse(c, x, ye, 22.8096f, 17.0496f, skin);
      eyeball(x, false);
    }
    fill_rect(c, 307, ye - 1.44f, 333, ye + 1.44f, kFrame);  // the bridge
  }
  fill_rect(c, 316.4f, y0 + 1.8f, 323.6f, y0 + 19.8f, share(skin, 0.90));
  if (beard) {
    // The skin ellipse cuts the mouth area out of the beard, so the mouth has to be drawn after
    // it.
    fill_ellipse(c, 320, y0 + 48.6f, 61.92f, 40.068f, share(hair, 0.90));
    fill_ellipse(c, 320, y0 + 30.6f, 40.248f, 19.08f, skin);
  }
  const float m = std::clamp(std::isfinite(f.mouth) ? f.mouth : 0.0f, 0.0f, 1.0f);
  // Half axes in pixels: 18.72 by 2.88 when shut, 25.92 by 21.6 when fully open.
  const float rx = 360.0f * (0.052f + 0.02f * m), ry = 360.0f * (0.008f + 0.052f * m);
  fill_ellipse(c, 320, y0 + 45, rx, ry, kMouth);
  if (m > 0.25f) fill_ellipse(c, 320, y0 + 45 - 0.55f * ry, 0.82f * rx, 0.3f * ry, kTeeth);
}

}  // namespace avatar

namespace meetui {

using namespace std::chrono_literals;

void avatar_step(RunningMeeting& m) {
  MeetRuntime& rt = m.rt;
  if (!rt.avatar_mode || !rt.avatar_encoder || rt.campipe) return;
  const auto now = m.clock->now();
  AvatarState& a = m.avatar;
  if (a.next_picture && now < *a.next_picture) return;
  // Counted from now and not from the last due time, so a late tick causes no burst of catch-up
  // pictures.
  a.next_picture = now + 50ms;

  const float lid = avatar::advance(a.frame, m.own_level);
  avatar::render(a.canvas, rt.avatar_look, a.frame, lid);
  ++a.frame.n;

  // While video waits to leave, the picture is drawn for the own preview but not coded.
  const bool held = m.rtc && meetrtc::hold_pictures(m.rtc->backlog.get(), m.rtc->camera_tx.backlog());
  if (!held && meetcam::convert_rgb_frame(a.canvas.pixels, avatar::kWidth, avatar::kHeight, avatar::kWidth,
                                          avatar::kHeight, a.nv12)) {
    auto units = rt.avatar_encoder->encode_nv12(a.nv12);
    if (!units) {
      rt.camera_notice = i18n::tr_fmt("Kodierer: {}", units.error().text());
    } else {
      for (auto& u : *units)
        if (m.rtc) m.rtc->camera_tx.send(std::move(u.data));
      ++a.pictures_sent;
    }
  }
  rt.own_preview.resize(size_t{avatar::kWidth} * avatar::kHeight * 4);
  const uint8_t* src = a.canvas.pixels.data();
  uint8_t* dst = rt.own_preview.data();
  for (size_t i = 0; i < size_t{avatar::kWidth} * avatar::kHeight; ++i, src += 3, dst += 4) {
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
    dst[3] = 255;
  }
  m.preview_width = avatar::kWidth;
  m.preview_height = avatar::kHeight;
  ++rt.own_preview_generation;
}

}  // namespace meetui
