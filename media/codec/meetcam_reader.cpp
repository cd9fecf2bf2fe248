/*
 * Reads pictures from a capture device and presents them as NV12, whatever of NV12, YUYV or MJPEG
 * the device offers. set_current_type picks the device format and records in the shared State
 * whether a conversion is needed; read_sample starts the stream on demand and converts
 * accordingly. best_native_nv12 and set_current_type rank formats with the same score. bild_holen
 * then turns a sample into tightly packed NV12, working out the real picture size from pitch and
 * length when it differs from the expected one. The remaining functions describe types, save a
 * picture and word errors.
 */
#include "media/codec/meetcam_reader.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <cstring>
#include <mutex>

#include "app/i18n.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "media/codec/colour_convert.hpp"
#include "media/codec/image_codec.hpp"
#include "media/codec/meetcam_convert.hpp"
#include "media/codec/meetcam_match.hpp"
#include "platform/v4l2_camera.hpp"

namespace meetcam {

using camdev::kMJPG;
using camdev::kNV12;
using camdev::kYUYV;

namespace {

// A format without a usable rate counts as 30 frames a second, as in best_native_nv12.
double rate_of(const camdev::NativeFormat& f) {
  return f.fps_den == 0 ? 30.0 : double(f.fps_num) / f.fps_den;
}

// Rate stays empty for a zero denominator, and stride stays empty for compressed formats, which
// have no fixed row length.
MediaType type_of(const camdev::NativeFormat& f) {
  MediaType t;
  t.subtype = f.fourcc;
  t.size = Size{f.width, f.height};
  if (f.fps_den != 0) t.rate = Size{f.fps_num, f.fps_den};
  if (f.fourcc == kNV12) t.stride = int32_t(f.width);
  if (f.fourcc == kYUYV) t.stride = int32_t(f.width * 2);
  return t;
}

// Needs even w and h; read_sample rounds them down first. Four source bytes hold Y, U, Y, V for
// two pixels, so luma sits on the even bytes. NV12 has half the chroma rows, so two source rows
// are averaged, rounding up: 100 and 101 give 101.
void yuyv_to_nv12(const uint8_t* src, uint32_t pitch, uint32_t w, uint32_t h, std::vector<uint8_t>& out) {
  out.resize(size_t(w) * h * 3 / 2);
  uint8_t* y = out.data();
  uint8_t* c = out.data() + size_t(w) * h;
  for (uint32_t r = 0; r < h; ++r) {
    const uint8_t* s = src + size_t(r) * pitch;
    for (uint32_t x = 0; x < w; ++x) y[size_t(r) * w + x] = s[2 * x];
  }
  for (uint32_t r = 0; r < h / 2; ++r) {
    const uint8_t* s0 = src + size_t(2 * r) * pitch;
    const uint8_t* s1 = s0 + pitch;
    uint8_t* o = c + size_t(r) * w;
    for (uint32_t p = 0; p < w / 2; ++p) {
      o[2 * p] = uint8_t((unsigned(s0[4 * p + 1]) + s1[4 * p + 1] + 1) / 2);
      o[2 * p + 1] = uint8_t((unsigned(s0[4 * p + 3]) + s1[4 * p + 3] + 1) / 2);
    }
  }
}

}  // namespace

// A matching aspect ratio weighs most, then covering the wanted size; smaller pictures and nearer
// rates decide the rest. For a wish of 1280x720 at 30, the exact type scores 6000000 - 9216 =
// 5990784 and 1920x1080 at 30 scores 5979264. 1280x720 at 15 loses 15000 for its rate and drops to
// 5975784, behind the larger picture.
int64_t native_score(uint32_t w, uint32_t h, double r, uint32_t W, uint32_t H, uint32_t F) {
  double aspect = double(W) / double(H == 0 ? 1 : H);
  double want_rate = F == 0 ? 1 : F;
  int64_t score = -int64_t(uint64_t(w) * h / 100);
  if (std::fabs(double(w) / double(h) - aspect) < 0.02) score += 4'000'000;
  if (w >= W && h >= H) score += 2'000'000;
  double pen = std::fabs(r - want_rate) * 1000.0;
  int64_t p = pen >= 9.2e18 || !std::isfinite(pen) ? std::numeric_limits<int64_t>::max() : int64_t(pen);
  // The penalty can be the largest int64, so the difference is formed in 128 bits and clamped.
  __int128 v = __int128(score) - p;
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return int64_t(v);
}

struct SourceReader::State {
  std::unique_ptr<camdev::Device> dev;
  std::optional<std::vector<camdev::NativeFormat>> natives;
  std::optional<camdev::Format> current;
  uint32_t convert = 0;  // the device's format when pictures are converted to NV12
  // Last requested size and whole frame rate, kept for later calls of set_current_type that name
  // no size.
  std::optional<std::pair<Size, uint32_t>> hint;
  bool started = false;
  // Converted samples point into this buffer, so the next conversion overwrites them.
  std::vector<uint8_t> packed;
  tjhandle tj = nullptr;
  std::vector<uint8_t> rgb;

  ~State() {
    if (tj) tjDestroy(tj);
  }
  // Asks the device once and keeps the answer. The list is not replaced afterwards, so pointers to
  // its elements stay valid while set_current_type searches it.
  const std::vector<camdev::NativeFormat>& list() {
    if (!natives) natives = dev ? dev->formats() : std::vector<camdev::NativeFormat>{};
    return *natives;
  }
};

SourceReader::SourceReader(std::unique_ptr<camdev::Device> device) : s_(std::make_unique<State>()) {
  s_->dev = std::move(device);
}
SourceReader::SourceReader(SourceReader&&) noexcept = default;
SourceReader& SourceReader::operator=(SourceReader&&) noexcept = default;
SourceReader::~SourceReader() {
  // A moved-from reader has no state left to shut down.
  if (s_) shutdown();
}

std::optional<MediaType> SourceReader::native_type(uint32_t index) {
  auto& l = s_->list();
  if (index >= l.size()) return std::nullopt;
  return type_of(l[index]);
}

Status SourceReader::set_current_type(const MediaType& t) {
  if (!s_->dev) return base::fail(camdev::errno_text(ENODEV));
  if (t.subtype != kNV12) return base::fail("VIDIOC_S_FMT: " + camdev::errno_text(EINVAL));
  // Whole frames a second, cut off after division; a missing rate or zero denominator gives 0.
  uint32_t fps = t.rate && t.rate->second ? t.rate->first / t.rate->second : 0;
  if (t.size) s_->hint = std::pair{*t.size, fps};
  auto& l = s_->list();
  bool has_nv12 = std::any_of(l.begin(), l.end(), [](auto& f) { return f.fourcc == kNV12; });
  if (has_nv12) {
    // The requested size comes first, then the remembered one, then the first NV12 size in the
    // list.
    Size want = t.size ? *t.size : (s_->hint ? s_->hint->first : Size{0, 0});
    if (!t.size && !s_->hint) {
      for (auto& f : l)
        if (f.fourcc == kNV12) {
          want = {f.width, f.height};
          break;
        }
    }
    auto r = s_->dev->set_format(kNV12, want.first, want.second, fps);
    if (!r) return base::fail(r.error());
    s_->current = *r;
    s_->convert = 0;
    return base::ok();
  }
  // No NV12 from the device: the closest YUYV or MJPEG type, converted here.
  const camdev::NativeFormat* best = nullptr;
  // Without a remembered size the scores are all 0: the first usable format is taken, unless it is
  // MJPEG and a YUYV one follows.
  int64_t best_score = std::numeric_limits<int64_t>::min();
  for (auto& f : l) {
    if ((f.fourcc != kYUYV && f.fourcc != kMJPG) || f.width < 2 || f.height < 2) continue;
    int64_t sc = 0;
    if (s_->hint)
      sc = native_score(f.width, f.height, rate_of(f), s_->hint->first.first, s_->hint->first.second, s_->hint->second);
    // YUYV costs no decoding; it wins a tie.
    if (!best || sc > best_score || (sc == best_score && f.fourcc == kYUYV && best->fourcc != kYUYV)) {
      best = &f;
      best_score = sc;
    }
  }
  if (!best) return base::fail("VIDIOC_S_FMT: " + camdev::errno_text(EINVAL));
  // The rate is rounded to whole frames here, so 30000/1001 asks for 30.
  auto r = s_->dev->set_format(best->fourcc, best->width, best->height, uint32_t(std::lround(rate_of(*best))));
  if (!r) return base::fail(r.error());
  s_->current = *r;
  // Taken from the format the device reported back, not from the one requested; read_sample
  // chooses its conversion by it.
  s_->convert = r->fourcc;
  return base::ok();
}

// Before a type has been set, the device's own format is adopted if it is NV12. The subtype
// reported is NV12 even while the device delivers YUYV or MJPEG.
std::optional<MediaType> SourceReader::current_type() {
  if (!s_->current) {
    if (!s_->dev) return std::nullopt;
    auto f = s_->dev->get_format();
    if (!f) return std::nullopt;
    if (f->fourcc != kNV12) return std::nullopt;  // nothing this reader delivers yet
    s_->current = *f;
  }
  const auto& f = *s_->current;
  MediaType t;
  t.subtype = kNV12;
  t.size = Size{f.width, f.height};
  if (f.fps_den != 0) t.rate = Size{f.fps_num, f.fps_den};
  t.stride = s_->convert ? int32_t(f.width) : int32_t(f.bytesperline);
  return t;
}

Status SourceReader::select_stream() {
  if (!s_->dev) return base::fail(camdev::errno_text(ENODEV));
  // Repeated calls do nothing once started. The flag is set only after success, so a failed start
  // can be tried again.
  if (s_->started) return base::ok();
  auto r = s_->dev->start();
  if (r) s_->started = true;
  return r;
}

// Errors come from starting or reading the device. A time-out, a short frame or an undecodable
// picture instead gives an outcome without a sample, and the caller can simply read again.
Result<ReadOutcome> SourceReader::read_sample() {
  if (!s_->dev) return base::fail(camdev::errno_text(ENODEV));
  if (!s_->started) {
    if (auto st = select_stream(); !st) return base::fail(st.error());
  }
  auto r = s_->dev->read(read_timeout);
  if (!r) return base::fail(r.error());
  ReadOutcome out;
  if (r->kind == camdev::ReadResult::EndOfStream) {
    out.end_of_stream = true;
    return out;
  }
  if (r->kind != camdev::ReadResult::Frame) return out;
  if (!s_->current) {
    if (auto f = s_->dev->get_format()) s_->current = *f;
  }
  if (!s_->current) return out;
  const auto& f = *s_->current;
  // Without conversion the device's bytes are passed on as they are, the length capped at the
  // buffer size.
  if (s_->convert == 0) {
    out.sample = Sample{r->data.data(), std::min<uint64_t>(r->bytesused, r->data.size()), int64_t(f.bytesperline),
                        r->data.size()};
    return out;
  }
  // One NV12 chroma pair covers 2x2 pixels, so an odd last column or row is dropped: 641x481
  // becomes 640x480.
  uint32_t w = f.width & ~1u, h = f.height & ~1u;
  if (w < 2 || h < 2) return out;
  if (s_->convert == kYUYV) {
    uint32_t pitch = std::max(f.bytesperline, f.width * 2);
    // The last row needs only its pixels, not the full pitch: 640x480 at pitch 1312 needs 1312 *
    // 479 + 1280 = 629728 bytes.
    if (uint64_t(pitch) * (h - 1) + uint64_t(w) * 2 > std::min<uint64_t>(r->bytesused, r->data.size())) return out;
    yuyv_to_nv12(r->data.data(), pitch, w, h, s_->packed);
  } else {
    // Created at the first MJPEG picture and reused until State is destroyed.
    if (!s_->tj) s_->tj = tjInitDecompress();
    if (!s_->tj) return out;
    int jw = 0, jh = 0, sub = 0, cs = 0;
    auto len = std::min<uint64_t>(r->bytesused, r->data.size());
    if (tjDecompressHeader3(s_->tj, r->data.data(), (unsigned long)len, &jw, &jh, &sub, &cs) != 0) return out;
    // A picture of another size than the format announces is skipped.
    if (uint32_t(jw) != f.width || uint32_t(jh) != f.height) return out;
    s_->rgb.resize(size_t(jw) * jh * 3);
    if (tjDecompress2(s_->tj, r->data.data(), (unsigned long)len, s_->rgb.data(), jw, jw * 3, jh, TJPF_RGB, 0) != 0)
      return out;
    // Rows are moved together in place from the top. A row's new position never lies behind its
    // old one, so rows still to be moved stay intact; source and target may overlap, hence
    // memmove.
    if (uint32_t(jw) != w || uint32_t(jh) != h) {
      // Odd sizes: keep the even part.
      for (uint32_t y = 0; y < h; ++y)
        std::memmove(s_->rgb.data() + size_t(y) * w * 3, s_->rgb.data() + size_t(y) * jw * 3, size_t(w) * 3);
      s_->rgb.resize(size_t(w) * h * 3);
    }
    h264::rgb_to_nv12(s_->rgb, w, h, s_->packed);
  }
  out.sample = Sample{s_->packed.data(), s_->packed.size(), int64_t(w), s_->packed.size()};
  return out;
}

// Nothing to discard, as this reader queues no pictures of its own.
void SourceReader::flush() {}

void SourceReader::shutdown() {
  if (s_->dev) {
    s_->dev->stop();
    // Clearing the flag lets a later read_sample start the device again.
    s_->started = false;
  }
}

void ensure_media_foundation() {
  static std::once_flag once;
  std::call_once(once, [] {});
}

Result<SourceReader> reader_from_source(std::unique_ptr<camdev::Device> source) {
  if (!source) return base::fail("kein Leser");
  return SourceReader(std::move(source));
}

// Looks at the first 64 native types at most. On equal scores the earlier type stays; no usable
// NV12 type gives an empty result.
std::optional<MediaType> best_native_nv12(SourceReader& reader, uint32_t W, uint32_t H, uint32_t F) {
  std::optional<MediaType> best;
  int64_t best_score = 0;
  for (uint32_t i = 0; i < 64; ++i) {
    auto t = reader.native_type(i);
    if (!t) break;
    if (t->subtype != kNV12 || !t->size) continue;
    auto [w, h] = *t->size;
    if (w < 2 || h < 2) continue;
    double r = t->rate && t->rate->second ? double(t->rate->first) / t->rate->second : 30.0;
    int64_t sc = native_score(w, h, r, W, H, F);
    if (!best || sc > best_score) {
      best = t;
      best_score = sc;
    }
  }
  return best;
}

// Rounds down to even sides, the same size that read_sample produces when it converts.
std::optional<Size> current_size(SourceReader& reader) {
  auto t = reader.current_type();
  if (!t || !t->size) return std::nullopt;
  auto [w, h] = *t->size;
  if (w < 2 || h < 2) return std::nullopt;
  return Size{w & ~1u, h & ~1u};
}

// Copies the sample into `out` as packed NV12 and returns the size it really has, which may differ
// from W x H. Tries the pitch first, then the byte count alone; an empty result means that neither
// gave a picture.
std::optional<Size> bild_holen(const Sample& s, uint32_t W, uint32_t H, std::vector<uint8_t>& out) {
  if (!s.data) return std::nullopt;
  uint64_t L = s.length;
  int64_t P = s.pitch;
  if (P >= 1 && H != 0 && W >= 1 && int64_t(W) <= P) {
    uint64_t p = uint64_t(P);
    // A luma row takes p bytes and its share of chroma p / 2. With pitch 1312 and 1416960 bytes
    // that makes 1416960 / 1968 = 720 rows.
    uint64_t rows = L / (p + p / 2);
    uint64_t R = rows & ~1ull;
    if (rows >= 2 && R >= H && R <= UINT32_MAX) {
      // With the expected row count the width is W and the padding is cut off. With more rows W no
      // longer describes the picture, so the whole pitch, made even, is taken as width.
      uint32_t real_w = R == H ? W : uint32_t(std::min<uint64_t>(p & ~1ull, UINT32_MAX));
      if (R * p * 3 / 2 <= L && real_w >= 1 &&
          pack_nv12(std::span<const uint8_t>(s.data, size_t(L)), uint32_t(std::min<uint64_t>(p, UINT32_MAX)), real_w,
                    uint32_t(R), out))
        return Size{real_w, uint32_t(R)};
    }
  }
  uint64_t N = uint64_t(W) * H * 3 / 2;
  uint64_t C = L;
  if (N == 0) return std::nullopt;
  // From the expected size up to just below twice that, the surplus is treated as trailing bytes
  // and ignored.
  if (C >= N && C < ((uint64_t(W) * H * 3) & ~1ull)) {
    out.assign(s.data, s.data + N);
    return Size{W, H};
  }
  if (C < N) return std::nullopt;
  // The buffer holds a much larger picture, so W and H are scaled at a kept aspect ratio. For
  // 640x360 and 1382400 bytes there are 921600 pixels, four times as many; the factor is 2 and the
  // result 1280x720.
  double sc = std::sqrt(double(C * 2 / 3) / (double(W) * H));
  // Rounds to an even side of at least 2, limited to the 32-bit range.
  auto fit = [](double v) {
    double r = std::round(v);
    uint64_t u = r <= 0 ? 0 : r >= 4294967295.0 ? 4294967295ull : uint64_t(r);
    u &= ~1ull;
    if (u < 3) u = 2;
    return uint32_t(u);
  };
  uint32_t rw = fit(W * sc), rh = fit(H * sc);
  uint64_t need = uint64_t(rw) * rh * 3 / 2;
  // Rounding the sides can ask for more bytes than there are.
  if (need > C) return std::nullopt;
  out.assign(s.data, s.data + need);
  return Size{rw, rh};
}

std::string describe_type(const MediaType& t) {
  std::string sub;
  if (t.subtype == 0) {
    sub = "?";
  } else if (t.subtype == 20) {
    sub = "RGB24";
  } else if (t.subtype == 21) {
    sub = "ARGB32";
  } else if (t.subtype == 22) {
    sub = "RGB32";
  } else {
    // FOURCC characters are stored lowest byte first; unprintable ones show as "?".
    for (int i = 0; i < 4; ++i) {
      char c = char((t.subtype >> (8 * i)) & 0xff);
      sub += (c >= 0x20 && c <= 0x7e) ? c : '?';
    }
  }
  uint32_t w = t.size ? t.size->first : 0, h = t.size ? t.size->second : 0;
  std::string rate = "?";
  if (t.rate && t.rate->second != 0) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", double(t.rate->first) / t.rate->second);
    rate = b;
  }
  // Gives for example "NV12 1280x720 @30.0 fps, stride 1280"; an unknown stride shows as -1.
  return sub + " " + std::to_string(w) + "x" + std::to_string(h) + " @" + rate + " fps, stride " +
         std::to_string(t.stride.value_or(-1));
}

// The returned text reports success as well as failure, beginning with the path either way. Only a
// .png ending is accepted, in upper or lower case.
std::string save_picture(const std::string& path, std::span<const uint8_t> nv12, uint32_t w, uint32_t h) {
  std::vector<uint8_t> rgba;
  if (!h264::nv12_to_rgba(nv12, w, h, w, h, rgba))
    return path + ": NV12 zu kurz (" + std::to_string(nv12.size()) + " Bytes)";
  if (rgba.size() < uint64_t(w) * h * 4) return path + ": Puffer passt nicht";
  auto dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : unicode_lower(path.substr(dot));
  if (ext != ".png") return path + ": unbekanntes Bildformat";
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (size_t i = 0, n = size_t(w) * h; i < n; ++i) {
    rgb[3 * i] = rgba[4 * i];
    rgb[3 * i + 1] = rgba[4 * i + 1];
    rgb[3 * i + 2] = rgba[4 * i + 2];
  }
  auto png = imagecodec::encode_png_rgb(rgb, w, h);
  if (!png) return path + ": PNG-Kodierung fehlgeschlagen";
  auto st = base::write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
  if (!st) return path + ": " + st.error().text();
  return path + " geschrieben (" + std::to_string(w) + "x" + std::to_string(h) + ")";
}

std::string major_type_error(const Error& e) { return "Haupttyp2: " + e.text(); }
std::string subtype_error(const Error& e) { return "Untertyp2: " + e.text(); }
std::string no_nv12_error(const Error& e) { return i18n::tr_fmt("Kamera kann kein NV12: {}", e.text()); }

}  // namespace meetcam
