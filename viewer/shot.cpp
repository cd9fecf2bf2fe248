/*
 * Cuts a rectangle out of the newest decoded picture and hands its pixels to a clipboard function
 * on a detached thread. take_screenshot leaves either a failure note or a pending ResultSlot; the
 * worker stores its status in that slot under the slot's mutex, and pick_up polls it and turns the
 * status into a note. Both sides hold the slot by shared pointer, so the worker can finish even
 * when ShotState is gone. region_in_pixels turns a mouse selection into a region that
 * take_screenshot accepts.
 */
#include "viewer/shot.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "app/i18n.hpp"
#include "app/logs.hpp"
#include "base/thread.hpp"
#include "platform/x11_clipboard.hpp"

namespace shot {
namespace {

std::string fail_text() { return std::string(i18n::tr_literal("Noch kein Bild vom Gerät - kein Screenshot möglich")); }

}  // namespace

// The video path hands out its shared picture as it is; the other path moves its local value into
// a new shared_ptr, so callers see one type. Null means there is no picture.
std::shared_ptr<const app_core::Picture> latest_picture(app_core::HostState& shared) {
  if (shared.picture_kind.load() == app_core::kPictureVideo) return shared.video_picture.get().picture;
  auto p = shared.picture.get();
  if (!p) return nullptr;
  return std::make_shared<app_core::Picture>(std::move(*p));
}

void take_screenshot(ShotState& s, app_core::HostState& shared, std::optional<ShotRegion> region) {
  auto pic = latest_picture(shared);
  auto now = std::chrono::steady_clock::now();
  if (!pic) {
    s.note = ShotNote{fail_text(), false, now};
    return;
  }
  ShotRegion r = region.value_or(ShotRegion{0, 0, pic->width, pic->height});
  // The sums are widened to 64 bits because x = 4294967295 with width 2 would wrap to 1 in 32 bits
  // and pass. The size check keeps the row copy below inside rgba.
  bool usable = r.width && r.height && uint64_t(r.x) + r.width <= pic->width &&
                uint64_t(r.y) + r.height <= pic->height && pic->rgba.size() >= size_t(pic->width) * pic->height * 4;
  if (!usable) {
    s.note = ShotNote{fail_text(), false, now};
    return;
  }
  std::vector<uint8_t> copy(size_t(r.width) * r.height * 4);
  for (uint32_t row = 0; row < r.height; ++row) {
    // Source rows are pic->width pixels apart, target rows r.width. With a picture 100 wide and a
    // region at (10, 2), the first row starts at byte (2 * 100 + 10) * 4 = 840.
    const uint8_t* src = pic->rgba.data() + (size_t(r.y + row) * pic->width + r.x) * 4;
    std::copy(src, src + size_t(r.width) * 4, copy.data() + size_t(row) * r.width * 4);
  }
  for (size_t i = 3; i < copy.size(); i += 4) copy[i] = 255;
  auto slot = std::make_shared<ResultSlot>();
  // Chosen here and copied into the thread, so the worker never reads ShotState.
  ClipboardImage clip = s.clipboard ? s.clipboard : ClipboardImage(put_png_on_clipboard);
  try {
    std::thread([copy = std::move(copy), w = r.width, h = r.height, slot, clip]() mutable {
      base::set_current_thread_name("screenshot");
      copy_to_clipboard(std::move(copy), w, h, slot, clip);
    }).detach();
  } catch (...) {
    s.note = ShotNote{std::string(i18n::tr_literal("Die Zwischenablage hat den Screenshot nicht angenommen")), false,
                      now};
    return;
  }
  // Set only once the thread has started: a failed start leaves a note and no slot that would stay
  // empty for good.
  s.pending = slot;
}

std::optional<ShotRegion> region_in_pixels(const app_session::Rect& D, const app_session::Rect& P,
                                           app_session::Point a, app_session::Point b, uint32_t W, uint32_t H) {
  // Written as !(x > 0) so that a NaN size is rejected too.
  if (W == 0 || H == 0 || !(D.width() > 0) || !(D.height() > 0)) return std::nullopt;
  // The part of the drawn picture visible inside P; the selection is clamped to it, so a drag that
  // ends outside stops at the edge.
  double vx0 = std::max(D.x0, P.x0), vy0 = std::max(D.y0, P.y0);
  double vx1 = std::min(D.x1, P.x1), vy1 = std::min(D.y1, P.y1);
  if (!(vx1 > vx0) || !(vy1 > vy0)) return std::nullopt;
  double lox = std::clamp<double>(std::min(a.x, b.x), vx0, vx1), hix = std::clamp<double>(std::max(a.x, b.x), vx0, vx1);
  double loy = std::clamp<double>(std::min(a.y, b.y), vy0, vy1), hiy = std::clamp<double>(std::max(a.y, b.y), vy0, vy1);
  auto px = [](double v) { return uint32_t(std::clamp(v, 0.0, 4294967295.0)); };
  double dw = D.width(), dh = D.height();
  // Start rounds down and end rounds up, so partly covered pixels belong to the region. The
  // 0.000001 absorbs floating-point error at whole pixels. For 1000 pixels drawn 500 points wide
  // from 0, a drag from 10.3 to 20.2 covers 20.6 to 40.4, giving pixels 20 up to 41.
  uint32_t ux = px(std::floor(std::clamp((lox - D.x0) / dw * W, 0.0, double(W)) + 0.000001));
  uint32_t uy = px(std::floor(std::clamp((loy - D.y0) / dh * H, 0.0, double(H)) + 0.000001));
  uint32_t vx = px(std::ceil(std::clamp((hix - D.x0) / dw * W, 0.0, double(W)) - 0.000001));
  uint32_t vy = px(std::ceil(std::clamp((hiy - D.y0) / dh * H, 0.0, double(H)) - 0.000001));
  uint32_t w = vx > ux ? vx - ux : 0, h = vy > uy ? vy - uy : 0;
  // Tests ux against W first, as W - ux would otherwise wrap around.
  w = ux >= W ? 0 : std::min(w, W - ux);
  h = uy >= H ? 0 : std::min(h, H - uy);
  if (w < 4 || h < 4) return std::nullopt;
  return ShotRegion{ux, uy, w, h};
}

void copy_to_clipboard(std::vector<uint8_t> rgba, uint32_t w, uint32_t h, std::shared_ptr<ResultSlot> slot,
                       const ClipboardImage& clipboard) {
  base::Status r = clipboard(std::move(rgba), w, h);
  if (r) {
    main::capture_log("screenshot: " + std::to_string(w) + "x" + std::to_string(h) + " copied to the clipboard");
  } else {
    main::capture_log("screenshot: clipboard refused the picture: " + r.error().cause);
  }
  // The lock covers only the store, not the slow clipboard call, so pick_up is not held up. r is
  // moved last because the log lines read it.
  std::lock_guard lk(slot->mu);
  slot->result = std::move(r);
}

bool pick_up(ShotState& s, std::chrono::steady_clock::time_point now) {
  if (!s.pending) return false;
  std::optional<base::Status> r;
  {
    std::lock_guard lk(s.pending->mu);
    r = std::move(s.pending->result);
  }
  if (!r) return true;
  s.pending.reset();
  s.note = *r ? ShotNote{std::string(i18n::tr_literal("Screenshot in die Zwischenablage kopiert")), true, now}
              : ShotNote{std::string(i18n::tr_literal("Die Zwischenablage hat den Screenshot nicht angenommen")),
                         false, now};
  return false;
}

Result<std::string> encode_png(const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no buffer, libpng only reports the size needed; the second call writes. Stride 0 means
  // tightly packed rows, so rgba must hold w * h * 4 bytes.
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, rgba.data(), 0, nullptr))
    return std::unexpected(Error(std::string("png: ") + img.message));
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, rgba.data(), 0, nullptr))
    return std::unexpected(Error(std::string("png: ") + img.message));
  out.resize(size);
  return out;
}

base::Status put_png_on_clipboard(std::vector<uint8_t> rgba, uint32_t w, uint32_t h) {
  static std::mutex mu;
  // Kept across calls, since an X11 selection is served by its owner whenever somebody pastes.
  // Each screenshot has its own thread, hence the mutex. A failed open leaves clip empty, and the
  // next call tries again.
  static std::unique_ptr<platform::X11Clipboard> clip;
  auto png = encode_png(rgba, w, h);
  if (!png) return std::unexpected(png.error());
  std::lock_guard lk(mu);
  if (!clip) {
    auto opened = platform::X11Clipboard::open();
    if (!opened) return std::unexpected(opened.error());
    clip = std::move(*opened);
  }
  return clip->write_png(std::move(*png));
}

}  // namespace shot
