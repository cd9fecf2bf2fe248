/*
 * Opens the first screen-capture backend that works and can time it for a text report.
 * open_backend fills a chain with the real openers and hands it to open_backend_with, which tries
 * them in a fixed order and returns the first capturer that is not null. self_test goes through
 * the same path for monitor 0, and self_test_with does the grabbing and counting on whatever its
 * opener returns.
 */
#include "media/capture/backend.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/logs.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "media/capture/dxgi_capturer.hpp"
#include "media/capture/gdi_capturer.hpp"
#include "media/capture/screenshot_capturer.hpp"
#include "platform/x11_display.hpp"

namespace capture {

// The value itself is not interpreted: a variable set to 0 counts as switched on just like one set
// to 1.
bool env_switch(const char* name) {
  auto v = base::env(name);
  return v && base::is_valid_utf8(*v);
}

bool remote_session() { return platform::x11::is_remote_display(std::getenv("DISPLAY")); }

BackendChain real_backends() {
  BackendChain c;
  c.remote_session = remote_session;
  c.open_dxgi = [](unsigned m) -> Result<std::unique_ptr<Capturer>> {
    auto r = DxgiCapturer::open(m);
    if (!r) return std::unexpected(r.error());
    return std::unique_ptr<Capturer>(std::move(*r));
  };
  // The error keeps its ScreenshotFailure type instead of becoming a general one, because
  // open_backend_with has to tell NoFrames apart.
  c.open_screenshot = [](unsigned m) -> ScreenshotOpen {
    auto r = ScreenshotCapturer::open(m);
    if (!r) return std::unexpected(r.error());
    return std::unique_ptr<Capturer>(std::move(*r));
  };
  c.open_gdi = [](unsigned m) -> Result<std::unique_ptr<Capturer>> {
    auto r = GdiCapturer::open(m);
    if (!r) return std::unexpected(r.error());
    return std::unique_ptr<Capturer>(std::move(*r));
  };
  c.log = [](std::string_view s) { main::capture_log(s); };
  return c;
}

// An opener left empty is skipped, but log must be set, since it is called without a check.
std::unique_ptr<Capturer> open_backend_with(const BackendChain& chain, bool use_dxgi, unsigned monitor) {
  if (use_dxgi) {
    if (chain.remote_session && chain.remote_session()) {
      chain.log("remote desktop session - skipping DXGI, using the screenshot/GDI path");
    } else if (chain.open_dxgi) {
      auto r = chain.open_dxgi(monitor);
      if (r && *r) return std::move(*r);
      chain.log("dxgi unavailable: " + (r ? std::string("no capturer") : r.error().text()));
    }
  }
  if (chain.open_screenshot) {
    auto r = chain.open_screenshot(monitor);
    if (r && *r) return std::move(*r);
    // NoFrames gets a line of its own in the log; other screenshot failures move on to GDI
    // silently.
    if (!r && r.error() == ScreenshotFailure::NoFrames)
      chain.log("screenshot backend delivers no frames - trying the GDI path");
  }
  if (chain.open_gdi) {
    auto r = chain.open_gdi(monitor);
    if (r && *r) return std::move(*r);
    chain.log("gdi unavailable: " + (r ? std::string("no capturer") : r.error().text()));
  }
  return nullptr;
}

std::unique_ptr<Capturer> open_backend(bool use_dxgi, unsigned monitor) {
  return open_backend_with(real_backends(), use_dxgi, monitor);
}

std::string self_test_with(const std::function<std::unique_ptr<Capturer>()>& open, base::Clock& clock) {
  auto cap = open ? open() : nullptr;
  if (!cap) return "kein Capture-Backend verfuegbar\n";
  auto [w, h] = cap->size();
  std::string out = "backend " + cap->name() + " " + std::to_string(w) + "x" + std::to_string(h) + "\n";
  auto start = clock.now();
  unsigned frames = 0, unchanged = 0;
  double frame_ms = 0;
  for (int i = 0; i < 20; ++i) {
    auto t0 = clock.now();
    GrabOutcome g = cap->next_frame(200);
    // Measured before release_frame, so the time covers the grab alone. With a limit of 200 ms per
    // grab, 20 quiet grabs wait about 4 seconds in all.
    auto took = clock.now() - t0;
    cap->release_frame();
    if (g == GrabOutcome::NewFrame) {
      ++frames;
      frame_ms += std::chrono::duration<double, std::milli>(took).count();
    } else if (g == GrabOutcome::Unchanged) {
      ++unchanged;
    } else {
      // A lost capture ends the loop, but the summary of the grabs so far is still appended.
      out += "capture lost\n";
      break;
    }
  }
  float secs = std::chrono::duration<float>(clock.now() - start).count();
  char line[160];
  // The average covers new pictures only: 5 of them taking 20 ms together give 4.00 ms. With none,
  // dividing by 1 prints 0.00.
  std::snprintf(line, sizeof line, "%u Frames, %u unveraendert in %.2fs | %.2f ms pro echtem Frame\n", frames,
                unchanged, double(secs), frame_ms / (frames ? frames : 1));
  out += line;
  return out;
}

std::string self_test(bool use_dxgi) {
  return self_test_with([use_dxgi] { return open_backend(use_dxgi, 0); }, *base::system_clock());
}

}  // namespace capture
