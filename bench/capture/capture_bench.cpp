// Frames per second of the "dxgi" backend on the X display against a plain XGetImage of the
// same area, each after the same drawing step (a small change, or the whole screen).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "media/capture/dxgi_capturer.hpp"
#include "platform/x11_capture.hpp"
#include "platform/x11_display.hpp"

#include <X11/Xlib.h>
#undef Status

namespace {

// An empty DISPLAY counts as unset. SkipWithError only marks the run as failed, so the caller has
// to return when this gives false.
bool have_display(benchmark::State& state) {
  const char* d = std::getenv("DISPLAY");
  if (d && *d) return true;
  state.SkipWithError("DISPLAY is not set: capture benchmarks need an X server (source scripts/test-env.sh)");
  return false;
}

// Draws on the root window through a connection of its own, as another program would.
struct Painter {
  // Declared before gc, whose initialiser reads it. If the display does not open, both stay null,
  // the destructor does nothing, and callers must check dpy before the first step.
  Display* dpy = XOpenDisplay(nullptr);
  GC gc = dpy ? XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr) : nullptr;
  unsigned n = 0;
  ~Painter() {
    if (!dpy) return;
    XFreeGC(dpy, gc);
    XCloseDisplay(dpy);
  }
  void step(bool whole) {
    ++n;
    // The colour alternates with each step, so a second fill of the whole screen still changes the
    // pixels.
    XSetForeground(dpy, gc, (n & 1) ? 0x3060a0 : 0xa06030);
    // The small square moves with n: step 1 draws at (97, 53), step 19 at (43, 7). Its corner
    // stays below (1800, 1000), so all 64 x 64 pixels lie within 1920 x 1080.
    if (whole)
      XFillRectangle(dpy, DefaultRootWindow(dpy), gc, 0, 0, 1920, 1080);
    else
      XFillRectangle(dpy, DefaultRootWindow(dpy), gc, int((n * 97) % 1800), int((n * 53) % 1000), 64, 64);
    // Waits until the server has carried out the fill; otherwise the request could still sit in
    // Xlib's buffer when the capture starts.
    XSync(dpy, False);
  }
};

void dxgi(benchmark::State& state, bool whole) {
  if (!have_display(state)) return;
  Painter paint;
  auto cap = capture::DxgiCapturer::open(0);
  if (!cap || !paint.dpy) {
    state.SkipWithError("the dxgi backend does not open on this display");
    return;
  }
  (*cap)->next_frame(100);
  auto [w, h] = (*cap)->size();
  state.SetLabel(std::to_string(w) + "x" + std::to_string(h));
  for (auto _ : state) {
    // The drawing is inside the timed loop here and in xgetimage, so both rates include its cost.
    paint.step(whole);
    auto g = (*cap)->next_frame(1000);
    if (g != capture::GrabOutcome::NewFrame) state.SkipWithError("no picture after a change");
    benchmark::DoNotOptimize((*cap)->frame().pixels.data());
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void xgetimage(benchmark::State& state, bool whole) {
  if (!have_display(state)) return;
  Painter paint;
  auto conn = platform::x11::Connection::open();
  if (!conn || !paint.dpy) {
    state.SkipWithError("cannot open the display");
    return;
  }
  auto grab = platform::x11::ImageGrab::open(*conn, false);
  // Four bytes per pixel, 8294400 in all, allocated once outside the timed loop.
  std::vector<uint8_t> pixels(1920 * 1080 * 4);
  state.SetLabel("1920x1080");
  for (auto _ : state) {
    paint.step(whole);
    if (!(*grab)->grab(0, 0, 1920, 1080, pixels.data(), pixels.size(), true)) state.SkipWithError("XGetImage failed");
    benchmark::DoNotOptimize(pixels.data());
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Dxgi_SmallChange(benchmark::State& s) { dxgi(s, false); }
void BM_XGetImage_SmallChange(benchmark::State& s) { xgetimage(s, false); }
void BM_Dxgi_WholeScreenChange(benchmark::State& s) { dxgi(s, true); }
void BM_XGetImage_WholeScreenChange(benchmark::State& s) { xgetimage(s, true); }

// Wall-clock time makes fps count the waits for the X server, which this thread's processor time
// would leave out.
BENCHMARK(BM_Dxgi_SmallChange)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_XGetImage_SmallChange)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Dxgi_WholeScreenChange)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_XGetImage_WholeScreenChange)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
