// --gputest: every graphics path of this build and the state it is in.
#include "diag/cli_gpu.hpp"
#include "diag/gpu_scaler_state.hpp"
#include "diag/report.hpp"
#include "media/bgeffect/gpu.hpp"
#include "media/capture/dxgi_capturer.hpp"
#include "media/capture/gdi_capturer.hpp"
#include "media/capture/screenshot_capturer.hpp"
#include "media/codec/h264_encoder.hpp"

namespace cli_tools {
namespace {

std::string gpu_frames(capture::Capturer* c) {
  if (!c) return "kein Capture";
  return c->has_gpu_frames() ? "ja" : "nein (keine Grafikkarten-Kopie auf dieser Plattform)";
}

}  // namespace

// A report rather than a pass or fail check: a path that does not open gets its reason as text,
// and the result is 0 either way.
int gpu_test() {
  Report rep;
  {
    // The three capturers live only in this block, so they are closed again before the scaler and
    // the encoders are tried.
    auto d = capture::DxgiCapturer::open(0);
    rep.line("GPU-Bilder dxgi: " + (d ? gpu_frames(d->get()) : "nicht verfuegbar (" + d.error().text() + ")"));
    auto s = capture::ScreenshotCapturer::open(0);
    // This backend's error is a plain enum without a text of its own, hence the fixed wording.
    rep.line("GPU-Bilder screenshot: " + (s ? gpu_frames(s->get()) : std::string("nicht verfuegbar")));
    auto g = capture::GdiCapturer::open(0);
    rep.line("GPU-Bilder gdi: " + (g ? gpu_frames(g->get()) : "nicht verfuegbar (" + g.error().text() + ")"));
  }
  rep.line("GPU-Skalierer: " + gpu_scaler_state());
  // Both encoder attempts use the same size, rate and bit rate, so their two lines can be
  // compared.
  auto gpu_enc = h264::H264Encoder::open_gpu(nullptr, 640, 360, 30, 1'000'000);
  rep.line("GPU-Encoder: " + (gpu_enc ? gpu_enc->name() : "nicht verfuegbar (" + gpu_enc.error().text() + ")"));
  auto enc = h264::H264Encoder::open(640, 360, 30, 1'000'000);
  rep.line("Encoder: " + (enc ? enc->name() + (enc->hardware() ? " (Hardware)" : " (Software)")
                              : "keiner (" + enc.error().text() + ")"));
  // The first call fetches the factory, the second one tries to open the card.
  auto card = bgeffect::gpu::default_factory()();
  rep.line("Hintergrund-Effekt Grafikkarte: " + (card ? std::string("geoeffnet") : card.error().text()));
  rep.save("gputest.txt");
  return 0;
}

}  // namespace cli_tools
