// --captest and --deltatest: the capture backends and the change detection on the
// real display, against changes this process draws itself.
#include <chrono>
#include <functional>

#include "diag/cli_capture.hpp"
#include "diag/frames.hpp"
#include "diag/report.hpp"
#include "media/capture/dxgi_capturer.hpp"
#include "media/capture/gdi_capturer.hpp"
#include "media/capture/screenshot_capturer.hpp"
#include "media/codec/damage.hpp"

namespace cli_tools {
namespace {

using Clock = std::chrono::steady_clock;
using Opened = Result<std::unique_ptr<capture::Capturer>>;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct BackendRow {
  const char* name;
  std::function<Opened()> open;
};

// Each opener turns its backend's own error into the common result, so the callers treat all rows
// alike. The order matters: drawn_steps takes the first row as its backend.
std::vector<BackendRow> backends() {
  return {
      {"dxgi",
       []() -> Opened {
         auto c = capture::DxgiCapturer::open(0);
         if (!c) return base::fail(c.error());
         return std::unique_ptr<capture::Capturer>(std::move(*c));
       }},
      {"screenshot",
       []() -> Opened {
         auto c = capture::ScreenshotCapturer::open(0);
         if (!c)
           return base::fail(c.error() == capture::ScreenshotFailure::NoFrames ? "keine Bilder" : "nicht verfuegbar");
         return std::unique_ptr<capture::Capturer>(std::move(*c));
       }},
      {"gdi",
       []() -> Opened {
         auto c = capture::GdiCapturer::open(0);
         if (!c) return base::fail(c.error());
         return std::unique_ptr<capture::Capturer>(std::move(*c));
       }},
  };
}

// What changed in the newest frame: the backend's own rectangles, else block hashing.
std::vector<DirtyRect> changes(capture::Capturer& cap, damage::BlockHashes& hashes, bool& own) {
  auto f = cap.frame();
  // Hashing runs even when the backend brings its own rectangles, so the hashes keep following the
  // newest frame. Otherwise a later frame without rectangles would be compared with an outdated
  // picture. Callers run this while they still hold the frame, before release_frame.
  auto found = damage::changed_blocks(hashes, f.pixels, f.width, f.height);
  if (auto d = cap.damage()) {
    own = true;
    return *d;
  }
  own = false;
  return found;
}

// A rectangle of the captured area, kept inside it.
DirtyRect area_rect(uint32_t w, uint32_t h, uint32_t x, uint32_t y, uint32_t rw, uint32_t rh) {
  // Both edges are clamped, so a small area gets a smaller rectangle instead of one outside it: at
  // width 300, x 150 and rw 200 the right edge is 300, not 350.
  auto clampx = [&](uint32_t v) { return int32_t(std::min(v, w)); };
  auto clampy = [&](uint32_t v) { return int32_t(std::min(v, h)); };
  return {clampx(x), clampy(y), clampx(x + rw), clampy(y + rh)};
}

// Frames count from the corner of the captured area, drawing from the screen's origin. With an
// origin of 1920,0 an area rectangle starting at 40,40 is drawn at 1960,40.
DirtyRect on_screen(const DirtyRect& r, std::pair<int32_t, int32_t> origin) {
  return {r.left + origin.first, r.top + origin.second, r.right + origin.first, r.bottom + origin.second};
}

// The result of one wait: rects counts the rectangles of all frames looked at, own tells where
// those of the newest frame came from, and ms runs until the change was covered or the wait ended.
struct Seen {
  bool covered = false;
  size_t rects = 0;
  bool own = false;
  double ms = 0;
};

// Waits for frames until the found changes cover `want` (area coordinates) or 5 s pass.
Seen wait_for_change(capture::Capturer& cap, damage::BlockHashes& hashes, const DirtyRect& want) {
  Seen s;
  std::vector<DirtyRect> all;
  auto t0 = Clock::now();
  while (ms_since(t0) < 5000) {
    auto g = cap.next_frame(100);
    // A lost capture ends the wait at once with covered still false; a grab without a new frame
    // just tries again until the time is up.
    if (g == capture::GrabOutcome::Lost) break;
    if (g != capture::GrabOutcome::NewFrame) continue;
    auto found = changes(cap, hashes, s.own);
    cap.release_frame();
    // The rectangles add up over the frames, because a change may arrive in pieces and no single
    // frame need cover the wanted area. A spot that changes twice is therefore counted twice in
    // rects.
    all.insert(all.end(), found.begin(), found.end());
    s.rects = all.size();
    if (covers(all, want)) {
      s.covered = true;
      break;
    }
  }
  s.ms = ms_since(t0);
  return s;
}

// Position and size instead of the four edges: {5, 5, 15, 15} reads "5,5 10x10".
std::string rect_text(const DirtyRect& r) {
  return text("%d,%d %dx%d", r.left, r.top, r.right - r.left, r.bottom - r.top);
}

// Missing means the backend did not open, which capture_test tolerates; Failed means it opened and
// then lost the capture, gave no new frame or missed the change.
enum class Outcome { Missing, Failed, Worked };

Outcome capture_one(Report& rep, const BackendRow& row, DrawnChange& draw, uint32_t colour) {
  auto cap = row.open();
  if (!cap) {
    rep.line(text("%s: nicht verfuegbar (%s)", row.name, cap.error().text().c_str()));
    return Outcome::Missing;
  }
  auto& c = **cap;
  auto [w, h] = c.size();
  auto origin = c.origin();
  damage::BlockHashes hashes;
  // Frames of a screen that changes before every grab, for one second.
  DirtyRect moving = area_rect(w, h, w / 8, h / 8, 160, 120);
  unsigned calls = 0, fresh = 0, same = 0;
  double grab_ms = 0;
  auto t0 = Clock::now();
  while (ms_since(t0) < 1000) {
    // The colour moves on with every call, so there is something new to grab each time: 0xc03020
    // is followed by 0xca3f33. The mask keeps it within 24 bits.
    draw.show(on_screen(moving, origin), (colour + calls * 0x0a0f13) & 0xffffff);
    auto g0 = Clock::now();
    auto g = c.next_frame(100);
    // Taken before the hashing, so the average holds the grab alone. Only new frames add to it;
    // waits that ended without one would distort it.
    double took = ms_since(g0);
    ++calls;
    if (g == capture::GrabOutcome::Lost) {
      rep.line(text("%s: Aufnahme verloren", row.name));
      return Outcome::Failed;
    }
    if (g == capture::GrabOutcome::NewFrame) {
      ++fresh;
      grab_ms += took;
      bool own = false;
      (void)changes(c, hashes, own);
      c.release_frame();
    } else {
      ++same;
    }
  }
  double secs = ms_since(t0) / 1000;
  rep.line(text("%s: %ux%u, %u Bilder in %.2f s (%u neu, %u unveraendert), %.2f ms pro Bild", row.name, w, h, calls,
                secs, fresh, same, fresh ? grab_ms / fresh : 0.0));
  // One more change somewhere else: the backend must find it.
  DirtyRect want = area_rect(w, h, w / 2, h / 2, 200, 100);
  // The inverted colour (0xc03020 becomes 0x3fcfdf) differs from the start colour in every bit.
  // The hashes carry on from the loop above, so block comparison reports only what changed since
  // its last frame.
  draw.show(on_screen(want, origin), colour ^ 0xffffff);
  Seen s = wait_for_change(c, hashes, want);
  rep.line(text("%s: Aenderung %s: %zu Rechtecke (%s), %s nach %.0f ms", row.name, rect_text(want).c_str(), s.rects,
                s.own ? "vom Backend" : "Blockvergleich", s.covered ? "gefunden" : "NICHT gefunden", s.ms));
  return fresh > 0 && s.covered ? Outcome::Worked : Outcome::Failed;
}

// Synthetic pictures: the block hashing must find exactly the blocks a change touches.
bool synthetic_steps(Report& rep) {
  const uint32_t w = 1280, h = 720;
  std::vector<uint8_t> px(size_t(w) * h * 4, 0x40);
  // The first call takes in the uniform start picture; without it the first step would have
  // nothing to be compared with.
  damage::BlockHashes hashes;
  (void)damage::changed_blocks(hashes, px, w, h);
  struct Step {
    DirtyRect r;
    uint8_t value;
  };
  // The steps are drawn on top of each other, never reset, so each is measured against the picture
  // before it. The empty rectangle draws nothing and expects zero changed pixels; the last two
  // cover the far corner and the whole picture.
  const Step steps[] = {
      {{5, 5, 15, 15}, 0x90},       {{300, 200, 500, 300}, 0x10}, {{60, 60, 70, 70}, 0xc0},
      {{0, 0, 0, 0}, 0},            {{1270, 710, 1280, 720}, 0xf0}, {{0, 0, 1280, 720}, 0x22},
  };
  bool ok = true;
  double total_ms = 0;
  int n = 0;
  for (const Step& s : steps) {
    for (int32_t y = s.r.top; y < s.r.bottom; ++y)
      for (int32_t x = s.r.left; x < s.r.right; ++x)
        for (int k = 0; k < 3; ++k) px[(size_t(y) * w + size_t(x)) * 4 + size_t(k)] = s.value;
    auto t0 = Clock::now();
    auto found = damage::changed_blocks(hashes, px, w, h);
    double ms = ms_since(t0);
    total_ms += ms;
    ++n;
    // The blocks the drawn rectangle touches, clipped to the picture.
    uint64_t want_area = 0;
    if (s.r.right > s.r.left) {
      // Edges are rounded outwards to whole blocks. If a block were 64 pixels, 60 to 70 would
      // become 0 to 128, and the bottom edge 720 would round up to 768 and be cut back to 720.
      auto down = [](int32_t v) { return v / int32_t(damage::kBlock) * int32_t(damage::kBlock); };
      auto up = [](int32_t v) { return (v + int32_t(damage::kBlock) - 1) / int32_t(damage::kBlock) * int32_t(damage::kBlock); };
      DirtyRect blocks{down(s.r.left), down(s.r.top), std::min(up(s.r.right), int32_t(w)), std::min(up(s.r.bottom), int32_t(h))};
      want_area = union_area({blocks}, w, h);
    }
    uint64_t got = union_area(found, w, h);
    // Covering alone would also accept a result that marks the whole picture, so the area must
    // match as well. Taking the union keeps overlapping rectangles from counting twice.
    bool step_ok = covers(found, s.r) && got == want_area;
    ok = ok && step_ok;
    rep.line(text("synthetisch %d: gezeichnet %s, gefunden %zu Rechtecke (%llu Pixel, erwartet %llu), %s, %.3f ms", n,
                  rect_text(s.r).c_str(), found.size(), (unsigned long long)got, (unsigned long long)want_area,
                  step_ok ? "ok" : "FEHLER", ms));
  }
  rep.line(text("synthetisch: %.3f ms pro Bild", total_ms / n));
  return ok;
}

// Changes drawn on the display, found through the preferred backend.
bool drawn_steps(Report& rep) {
  auto cap = backends().front().open();
  if (!cap) {
    rep.line(text("gezeichnet: kein Bildschirm (%s)", cap.error().text().c_str()));
    return false;
  }
  auto draw = DrawnChange::open();
  if (!draw) {
    rep.line(text("gezeichnet: kann nicht zeichnen (%s)", draw.error().text().c_str()));
    return false;
  }
  auto& c = **cap;
  auto [w, h] = c.size();
  damage::BlockHashes hashes;
  // Takes in the screen as it stands before anything is drawn, so the first step is compared with
  // that picture. If no frame comes within a second, the steps run all the same.
  if (c.next_frame(1000) == capture::GrabOutcome::NewFrame) {
    bool own = false;
    (void)changes(c, hashes, own);
    c.release_frame();
  }
  const DirtyRect script[] = {area_rect(w, h, 40, 40, 120, 80), area_rect(w, h, w / 3, h / 3, 300, 40),
                              area_rect(w, h, w - 100, h - 60, 64, 48)};
  const uint32_t colours[] = {0xd02020, 0x20b040, 0x3050e0};
  bool ok = true;
  for (size_t i = 0; i < std::size(script); ++i) {
    draw->show(on_screen(script[i], c.origin()), colours[i]);
    Seen s = wait_for_change(c, hashes, script[i]);
    ok = ok && s.covered;
    rep.line(text("gezeichnet %zu: %s, %zu Rechtecke (%s), %s nach %.0f ms", i + 1, rect_text(script[i]).c_str(),
                  s.rects, s.own ? "vom Backend" : "Blockvergleich", s.covered ? "gefunden" : "NICHT gefunden", s.ms));
  }
  return ok;
}

}  // namespace

// Passes only when at least one backend worked and none failed, so a machine on which no backend
// opens fails too.
int capture_test() {
  Report rep;
  bool ok = true, any = false;
  auto draw = DrawnChange::open();
  if (!draw) {
    rep.line(text("kann nicht zeichnen: %s", draw.error().text().c_str()));
    ok = false;
  } else {
    uint32_t colour = 0xc03020;
    for (const auto& row : backends()) {
      // A backend that opened but did not work fails the test; one that is not there does not.
      Outcome o = capture_one(rep, row, *draw, colour);
      any = any || o == Outcome::Worked;
      if (o == Outcome::Failed) ok = false;
      // Gives the next backend another start colour, so its drawing differs from what the last one
      // left: 0xc03020 leads to 0x538536.
      colour = (colour * 7 + 0x123456) & 0xffffff;
    }
  }
  rep.line(ok && any ? "captest: ok" : "captest: FEHLER");
  rep.save("captest.txt");
  return ok && any ? 0 : 1;
}

int delta_test() {
  Report rep;
  // Both halves run before the results are joined, so the report holds the drawn steps even when
  // the synthetic ones failed.
  bool synthetic = synthetic_steps(rep);
  bool drawn = drawn_steps(rep);
  bool ok = synthetic && drawn;
  rep.line(ok ? "deltatest: ok" : "deltatest: FEHLER");
  rep.save("deltatest.txt");
  return ok ? 0 : 1;
}

}  // namespace cli_tools
