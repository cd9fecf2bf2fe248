// --h264test and --videotest: the H.264 encoder and decoder on synthetic pictures,
// and the host's whole video path on the display.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "diag/cli_h264.hpp"
#include "diag/frames.hpp"
#include "diag/report.hpp"
#include "media/capture/backend.hpp"
#include "media/codec/colour_convert.hpp"
#include "media/codec/damage.hpp"
#include "media/codec/h264_decoder.hpp"
#include "media/codec/h264_encoder.hpp"
#include "media/codec/video_queue_decode.hpp"

namespace cli_tools {
namespace {

using Clock = std::chrono::steady_clock;

// Elapsed milliseconds as a fraction, so encode times below one millisecond still add up in the
// sums kept here; the steady clock is not moved by changes to the system time.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string describe(const h264::H264Encoder& e) {
  const auto& s = e.settings();
  return text("%s (%s), %ux%u, %u fps, %u kbit/s, GOP %u", e.name().c_str(), e.hardware() ? "Hardware" : "Software",
              s.width, s.height, s.fps, s.bitrate / 1000, s.gop);
}

// A picture that moves: a diagonal gradient with a bright square travelling across.
void synthetic_rgb(std::vector<uint8_t>& rgb, uint32_t w, uint32_t h, uint32_t i) {
  rgb.resize(size_t(w) * h * 3);
  // Both sides must be larger than 64: at 64 the modulus is zero, below it the unsigned
  // subtraction wraps. The remainder keeps the whole square inside the picture. With w = 640 and i
  // = 50, 650 % 576 puts the left edge at 74, so the square has wrapped round once.
  uint32_t sx = (i * 13) % (w - 64), sy = (i * 7) % (h - 64);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
      bool square = x >= sx && x < sx + 64 && y >= sy && y < sy + 64;
      // The extra 2 * 60 in the divisor matches the 60 pictures of h264_size. At w = 640 the last
      // pixel of picture 59 gives 757 * 255 / 760 = 253, so the red ramp shifts with each picture
      // without overflowing a byte.
      p[0] = square ? 240 : uint8_t((x + i * 2) * 255 / (w + 2 * 60));
      p[1] = square ? 220 : uint8_t(y * 255 / h);
      p[2] = square ? 40 : uint8_t(((x + y) / 8) % 2 ? 160 : 96);
    }
  }
}

// Mean absolute difference of the luma planes.
double luma_error(const std::vector<uint8_t>& src, const h264::H264Decoder& d, uint32_t w, uint32_t h) {
  // 255 is the largest mean difference there can be, far above the limit of 8, so a decoded
  // picture that is too small fails the test. The check also keeps the row indexing below within
  // the stride.
  if (d.visible_width() < w || d.visible_height() < h || d.stride < w) return 255;
  uint64_t sum = 0;
  // Source rows lie w bytes apart and decoded rows d.stride bytes apart, so each side has its own
  // row offset. Decoded columns and rows beyond w and h are ignored.
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) sum += uint64_t(std::abs(int(src[size_t(y) * w + x]) - int(d.picture[size_t(y) * d.stride + x])));
  return double(sum) / (double(w) * h);
}

bool h264_size(Report& rep, uint32_t w, uint32_t h) {
  // The bit rate grows with the area: 640x360 gives 921,600 bit/s, which at 30 fps is 30,720 bits
  // per picture.
  const uint32_t frames = 60, bitrate = w * h * 4;
  auto enc = h264::H264Encoder::open(w, h, 30, bitrate);
  if (!enc) {
    rep.line(text("h264 %ux%u: kein Encoder (%s)", w, h, enc.error().text().c_str()));
    return false;
  }
  rep.line(text("h264 %ux%u: Encoder %s", w, h, describe(*enc).c_str()));
  auto dec = h264::H264Decoder::open(w, h, true);
  if (!dec) {
    rep.line(text("h264 %ux%u: kein Decoder (%s)", w, h, dec.error().text().c_str()));
    return false;
  }
  std::vector<uint8_t> rgb, nv12;
  std::deque<std::vector<uint8_t>> sent;  // luma of the pictures not yet decoded
  uint64_t bytes = 0;
  uint32_t keys = 0, decoded = 0, errors = 0;
  double enc_ms = 0, dec_ms = 0, worst = 0;
  for (uint32_t i = 0; i < frames; ++i) {
    synthetic_rgb(rgb, w, h, i);
    h264::rgb_to_nv12(rgb, w, h, nv12);
    // The first w * h bytes of NV12 are the luma plane. It is queued before encoding because
    // packets may come out later than their picture went in; the oldest entry then belongs to the
    // next decoded picture.
    sent.emplace_back(nv12.begin(), nv12.begin() + ptrdiff_t(size_t(w) * h));
    auto t0 = Clock::now();
    auto packets = enc->encode_nv12(nv12);
    enc_ms += ms_since(t0);
    if (!packets) {
      ++errors;
      continue;
    }
    for (const auto& p : *packets) {
      bytes += p.data.size();
      keys += p.key ? 1 : 0;
      auto d0 = Clock::now();
      auto got = h264::process_input(*dec, p.data);
      dec_ms += ms_since(d0);
      // A packet that fails to decode is counted and the loop goes on, so the report still gives
      // figures for the whole run; a single error is enough to fail this size.
      if (!got) {
        ++errors;
        continue;
      }
      // An input can succeed without yielding a picture, so only a true result takes an entry from
      // the queue. This pairing relies on pictures leaving the decoder in the order they were
      // encoded.
      if (*got && !sent.empty()) {
        ++decoded;
        worst = std::max(worst, luma_error(sent.front(), *dec, w, h));
        sent.pop_front();
      }
    }
  }
  // Nothing is flushed after the loop, so a codec that still holds back a picture here leaves
  // decoded below frames, and this size fails.
  rep.line(text("h264 %ux%u: %u Bilder, %.1f Bilder/s, %llu Bytes pro Bild, %u Schluesselbilder, %u dekodiert (%s, "
                "%.2f ms pro Bild), groesster Fehler %.2f",
                w, h, frames, enc_ms > 0 ? frames * 1000.0 / enc_ms : 0.0, (unsigned long long)(bytes / frames), keys,
                decoded, dec->name.c_str(), decoded ? dec_ms / decoded : 0.0, worst));
  // Lossy, but a working pair keeps the mean luma error of every picture small.
  return errors == 0 && decoded == frames && keys >= 1 && worst <= 8.0;
}

// The viewer's side of the queue: keeps the newest picture and when it came.
class Sink final : public videoq::VideoSink {
 public:
  // Handed out without mu_, since the counters read from it in this test are atomics.
  videoq::VideoStats& stats() override { return stats_; }
  void send_msg(proto::Msg) override {}
  void set_status(std::string) override {}
  void set_decoder_label(std::string label) override {
    std::lock_guard lk(mu_);
    label_ = std::move(label);
  }
  void publish(std::vector<uint8_t>& rgba, uint32_t width, uint32_t height, uint64_t) override {
    std::lock_guard lk(mu_);
    // The swap avoids copying a full picture under the lock; the caller gets the previous buffer
    // back in rgba.
    picture_.swap(rgba);
    width_ = width;
    height_ = height;
    shown_at_ = Clock::now();
  }
  std::string label() {
    std::lock_guard lk(mu_);
    return label_;
  }
  std::optional<Clock::time_point> shown_at() {
    std::lock_guard lk(mu_);
    return shown_at_;
  }
  // 0xRRGGBB at (x, y) of the newest picture.
  std::optional<uint32_t> colour_at(uint32_t x, uint32_t y) {
    std::lock_guard lk(mu_);
    // Before the first publish the width is 0, so every position is rejected and the caller gets
    // no colour. The size test keeps the index valid if the buffer is shorter than its dimensions
    // claim.
    if (x >= width_ || y >= height_ || picture_.size() < size_t(width_) * height_ * 4) return std::nullopt;
    const uint8_t* p = &picture_[(size_t(y) * width_ + x) * 4];
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  }

 private:
  videoq::VideoStats stats_;
  std::mutex mu_;
  std::string label_;
  std::vector<uint8_t> picture_;
  uint32_t width_ = 0, height_ = 0;
  std::optional<Clock::time_point> shown_at_;
};

// Compares each channel on its own, since lossy coding and the trip through NV12 shift colours.
// For 0x20c040, green may lie between 152 and 232; the animation colours have green 64 and 48, so
// a stale picture cannot pass for the final one.
bool near(uint32_t a, uint32_t b) {
  for (int s : {16, 8, 0})
    if (std::abs(int((a >> s) & 0xff) - int((b >> s) & 0xff)) > 40) return false;
  return true;
}

double avg_ms(const std::atomic<uint64_t>& sum_us, const std::atomic<uint32_t>& n) {
  return n.load() ? double(sum_us.load()) / n.load() / 1000.0 : 0.0;
}

}  // namespace

int h264_test() {
  Report rep;
  bool ok = h264_size(rep, 640, 360);
  // The call stands left of && so that the second size runs and is reported even when the first
  // has failed.
  ok = h264_size(rep, 1280, 720) && ok;
  rep.line(ok ? "h264test: ok" : "h264test: FEHLER");
  rep.save("h264test.txt");
  return ok ? 0 : 1;
}

int video_test() {
  Report rep;
  // Each way out of video_test goes through here, so the report is saved with a verdict even when
  // setup fails early.
  auto finish = [&](bool ok) {
    rep.line(ok ? "videotest: ok" : "videotest: FEHLER");
    rep.save("videotest.txt");
    return ok ? 0 : 1;
  };
  auto cap = capture::open_backend(true, 0);
  if (!cap) {
    rep.line("videotest: kein Capture-Backend verfuegbar");
    return finish(false);
  }
  auto draw = DrawnChange::open();
  if (!draw) {
    rep.line(text("videotest: kann nicht zeichnen (%s)", draw.error().text().c_str()));
    return finish(false);
  }
  auto [cw, ch] = cap->size();
  // NV12 keeps one chroma pair for each 2x2 pixels, so both sides are rounded down to even: 1367
  // becomes 1366. At most one column and one row are lost.
  uint32_t w = cw & ~1u, h = ch & ~1u;
  if (w < 64 || h < 64) {
    rep.line(text("videotest: Bildschirm zu klein (%ux%u)", cw, ch));
    return finish(false);
  }
  auto enc = h264::H264Encoder::open(w, h, 30, 4'000'000);
  if (!enc) {
    rep.line(text("videotest: kein Encoder (%s)", enc.error().text().c_str()));
    return finish(false);
  }
  rep.line(text("videotest: Aufnahme %s %ux%u, Encoder %s", cap->name().c_str(), cw, ch, describe(*enc).c_str()));
  auto sink = std::make_shared<Sink>();
  auto queue = std::make_shared<videoq::VideoQueue>(sink, base::system_clock());
  videoq::DecodeOptions dopt;
  dopt.convert = h264::nv12_to_rgba;
  // The decode loop is stepped by run_for on this thread, so capture, encoding and decoding take
  // turns.
  videoq::DecodeLoop loop(queue, dopt);

  damage::BlockHashes hashes;
  std::vector<uint8_t> nv12(h264::nv12_size(w, h)), cropped;
  auto origin = cap->origin();
  // In picture coordinates; the capture origin is added only for drawing. On a 1920x1080 screen
  // the box runs from (480, 270) to (640, 390).
  const DirtyRect box{int32_t(w / 4), int32_t(h / 4), int32_t(w / 4 + 160), int32_t(h / 4 + 120)};
  uint32_t captured = 0, changed = 0, encoded = 0, shown_before = 0;
  double enc_ms = 0, delay_sum = 0, delay_max = 0;
  uint32_t delays = 0, step = 0;
  uint32_t last_colour = 0;
  // One round draws if asked, grabs, converts, encodes, queues and decodes. The counters and block
  // hashes live outside, so they carry on from one call to the next.
  auto run_for = [&](double limit_ms, bool animate) {
    auto t0 = Clock::now();
    while (ms_since(t0) < limit_ms) {
      if (animate) {
        // Alternating between two colours makes every drawing a real change, starting with
        // 0x3040e0 at step 0.
        last_colour = (step++ % 2) ? 0xe03030 : 0x3040e0;
        draw->show({box.left + origin.first, box.top + origin.second, box.right + origin.first,
                    box.bottom + origin.second},
                   last_colour);
      }
      if (cap->next_frame(50) != capture::GrabOutcome::NewFrame) continue;
      auto grabbed = Clock::now();
      ++captured;
      auto f = cap->frame();
      auto rects = cap->damage();
      auto blocks = damage::changed_blocks(hashes, f.pixels, f.width, f.height);
      // If the backend reports damage, its list decides, and an empty list means unchanged; the
      // block hashes decide only when there is no report.
      bool any = rects ? !rects->empty() : !blocks.empty();
      std::span<const uint8_t> pixels = f.pixels;
      // An odd capture width leaves one extra pixel per row, so the rows are copied tightly
      // packed: 5464 of 5468 bytes at width 1367. An odd height needs no copy, as the surplus row
      // lies at the end.
      if (f.width != w) {
        cropped.resize(size_t(w) * h * 4);
        for (uint32_t y = 0; y < h; ++y)
          std::copy_n(f.pixels.data() + size_t(y) * f.width * 4, size_t(w) * 4, cropped.data() + size_t(y) * w * 4);
        pixels = cropped;
      }
      bool converted = h264::pixels_to_nv12_rows(pixels, f.bgra, w, h, 0, h, nv12);
      // The frame's pixels may be read up to the conversion above, so the release comes after it,
      // yet before the skip below, so that unchanged frames are given back too.
      cap->release_frame();
      if (!converted || !any) continue;
      ++changed;
      auto e0 = Clock::now();
      auto packets = enc->encode_nv12(nv12);
      enc_ms += ms_since(e0);
      if (!packets) continue;
      for (auto& p : *packets) {
        ++encoded;
        queue->push(w, h, p.key, std::move(p.data));
      }
      // Steps until nothing more is done, so the shown counter read next includes the packets just
      // queued.
      while (loop.step()) {
      }
      uint32_t shown = sink->stats().video_shown.load();
      // Several pictures shown in one round count as one delay, measured from this round's grab to
      // the latest publish.
      if (shown != shown_before) {
        shown_before = shown;
        double d = std::chrono::duration<double, std::milli>(*sink->shown_at() - grabbed).count();
        delay_sum += d;
        delay_max = std::max(delay_max, d);
        ++delays;
      }
    }
    return ms_since(t0) / 1000;
  };
  double secs = run_for(2000, true);
  // One still picture more: it must arrive in the drawn colour.
  last_colour = 0x20c040;
  draw->show({box.left + origin.first, box.top + origin.second, box.right + origin.first, box.bottom + origin.second},
             last_colour);
  bool colour_ok = false;
  auto c0 = Clock::now();
  // The colour was drawn once and is not redrawn. Each pass captures for about 100 ms, then
  // samples the middle of the 160x120 box, until the colour matches or six seconds have passed.
  while (!colour_ok && ms_since(c0) < 6000) {
    (void)run_for(100, false);
    auto c = sink->colour_at(uint32_t(box.left + 80), uint32_t(box.top + 60));
    colour_ok = c && near(*c, last_colour);
  }
  auto& st = sink->stats();
  uint32_t shown = st.video_shown.load();
  rep.line(text("videotest: %.2f s, %u aufgenommen, %u geaendert, %u kodiert, %u gezeigt, %.1f Bilder/s", secs,
                captured, changed, encoded, shown, secs > 0 ? shown / secs : 0.0));
  rep.line(text("videotest: Kodieren %.2f ms, Dekodieren %.2f ms (%s), NV12->RGBA %.2f ms, Ende zu Ende %.1f ms (max %.1f)",
                changed ? enc_ms / changed : 0.0, avg_ms(st.video_decode_us_sum, st.video_decode_count),
                sink->label().c_str(), avg_ms(st.video_convert_us_sum, st.video_convert_count),
                delays ? delay_sum / delays : 0.0, delay_max));
  rep.line(text("videotest: gezeichnete Farbe %s", colour_ok ? "angekommen" : "NICHT angekommen"));
  return finish(shown > 0 && colour_ok);
}

}  // namespace cli_tools
