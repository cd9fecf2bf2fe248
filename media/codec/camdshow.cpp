/*
 * Runs one camera from device search to shutdown on the calling thread. It binds the first
 * matching device, builds the graph, checks the connected format and sends the device name as the
 * answer. After that it polls the grabber, turns each sample into top-down RGB and publishes it as
 * NV12 in the requested size. Failures before the answer go to both the shared error and the
 * answer channel, later ones to the shared error alone.
 */
#include "media/codec/camdshow.hpp"

#include <algorithm>
#include <vector>

#include "base/utf8.hpp"
#include "media/codec/meetcam_convert.hpp"
#include "media/codec/meetcam_match.hpp"
#include "media/codec/meetcam_reader.hpp"

namespace camdshow {

using dshow::Step;

// run() puts the backend's error text in place of {}; the two templates without it belong to
// checks run() makes itself.
std::string_view step_text(Step s) {
  switch (s) {
    case Step::FilterGraph: return "Filtergraph: {}";
    case Step::GraphBuilder: return "Graphbauer: {}";
    case Step::SetFiltergraph: return "Graph verbinden: {}";
    case Step::AddSource: return "Quelle einhaengen: {}";
    case Step::CreateGrabber: return "SampleGrabber fehlt (qedit.dll): {}";
    case Step::GrabberInterface: return "SampleGrabber spricht nicht: {}";
    case Step::SetMediaType: return "Format nicht setzbar: {}";
    case Step::SetBufferSamples: return "Puffer nicht schaltbar: {}";
    case Step::SetOneShot: return "Dauerbetrieb nicht schaltbar: {}";
    case Step::AddGrabber: return "Greifer einhaengen: {}";
    case Step::CreateNullRenderer: return "NullRenderer fehlt: {}";
    case Step::AddRenderer: return "Senke einhaengen: {}";
    case Step::RenderStream: return "Graph nicht verbindbar: {}";
    case Step::GetConnectedType: return "Format nicht lesbar: {}";
    case Step::CheckHeader: return "Format ohne Bildkopf";
    case Step::CheckSize: return "unsinnige Bildgroesse";
    case Step::MediaControl: return "Steuerung fehlt: {}";
    case Step::Run: return "Graph laeuft nicht an: {}";
  }
  return "";
}

// A rate of 0 counts as 1, and the wait is at least 5 ms: 30 fps gives 33 ms, 0 gives 1000 ms, 500
// gives 5 ms.
uint32_t poll_interval_ms(uint32_t fps) {
  uint32_t r = std::max(fps, 1u);
  return std::max(1000u / r, 5u);
}

// About five seconds of empty polls: at 30 fps 150 misses of 33 ms are tolerated and the 151st in
// a row ends the capture.
uint64_t miss_limit(uint32_t fps) { return 5ull * std::max(fps, 1u); }

namespace {

std::string fill(std::string_view templ, const std::string& value) {
  std::string s(templ);
  auto at = s.find("{}");
  if (at != std::string::npos) s.replace(at, 2, value);
  return s;
}

std::string device_id(const std::optional<std::string>& id) {
  std::string s = id.value_or("");
  while (s.rfind("ds:", 0) == 0) s.erase(0, 3);
  return s;
}

}  // namespace

void run(BranchInput in) {
  auto& be = *in.backend;
  auto fail_open = [&](const std::string& text) {
    be.release();
    in.shared.error->set(text);
    in.answer.send(base::fail(text));
  };
  const std::string want = device_id(in.id);
  if (!be.open_enumerator()) return fail_open("keine DirectShow-Kamera gefunden");
  std::optional<std::string> chosen;
  while (auto d = be.next_device()) {
    if (!d->bag) continue;
    std::string name = d->friendly_name, path = d->device_path.empty() ? d->friendly_name : d->device_path;
    if (name.empty() && path.empty()) continue;
    // An empty want takes the first device that has a name or path. Otherwise the whole path must
    // match, or want must occur somewhere in the name.
    bool match = want.empty() || base::ascii_iequal(path, want) ||
                 meetcam::unicode_lower(name).find(meetcam::unicode_lower(want)) != std::string::npos;
    if (!match) continue;
    if (auto st = be.bind_source(); !st) return fail_open(name + " laesst sich nicht oeffnen: " + st.error().text());
    chosen = name;
    break;
  }
  if (!chosen) return fail_open("keine DirectShow-Kamera gefunden");

  bool control = false;  // IMediaControl obtained: the graph is stopped on every exit from here
  auto fail_graph = [&](const std::string& text) {
    if (control) be.stop();
    fail_open(text);
  };
  // Each step needs the objects made by those before it, so the order is fixed and the first
  // failure ends the run.
  for (Step s : {Step::FilterGraph, Step::GraphBuilder, Step::SetFiltergraph, Step::AddSource, Step::CreateGrabber,
                 Step::GrabberInterface, Step::SetMediaType, Step::SetBufferSamples, Step::SetOneShot,
                 Step::AddGrabber, Step::CreateNullRenderer, Step::AddRenderer, Step::RenderStream}) {
    if (auto st = be.step(s); !st) return fail_graph(fill(step_text(s), st.error().text()));
  }
  // The format is settled only when RenderStream has connected the graph, so it cannot be read
  // earlier.
  auto ct = be.connected_type();
  if (!ct) return fail_graph(fill(step_text(Step::GetConnectedType), ct.error().text()));
  if (!ct->video_info || ct->format_size < 88 || !ct->has_block) return fail_graph(std::string(step_text(Step::CheckHeader)));
  // Widened to 64 bits first, because the absolute value of the smallest 32-bit integer does not
  // fit in 32 bits.
  uint32_t w = uint32_t(std::min<int64_t>(std::abs(int64_t(ct->bi_width)), UINT32_MAX));
  uint32_t h = uint32_t(std::min<int64_t>(std::abs(int64_t(ct->bi_height)), UINT32_MAX));
  // A positive bitmap height means the bottom row is stored first.
  bool bottom_up = ct->bi_height > 0;
  if (w < 2 || h < 2 || uint64_t(w) * h > (1ull << 28)) return fail_graph(std::string(step_text(Step::CheckSize)));
  if (auto st = be.step(Step::MediaControl); !st) return fail_graph(fill(step_text(Step::MediaControl), st.error().text()));
  control = true;
  if (auto st = be.step(Step::Run); !st) return fail_graph(fill(step_text(Step::Run), st.error().text()));
  in.answer.send(*chosen);
  // The answer is given once; from here on errors must go through end_text, not fail_graph.
  in.answer = {};

  // Rows are padded to a multiple of 4 bytes: 642 pixels take 1926 bytes, stored as 1928.
  const uint64_t stride = (uint64_t(w) * 3 + 3) & ~3ull;
  const auto interval = std::chrono::milliseconds(poll_interval_ms(in.fps));
  const uint64_t limit = miss_limit(in.fps);
  std::vector<uint8_t> sample, rgb(size_t(w) * h * 3, 0), nv12;
  uint64_t misses = 0;
  std::optional<std::string> end_text;
  while (!in.shared.stop->load()) {
    in.clock->sleep_for(interval);
    // The empty span asks for the size only; the second call below fetches the bytes.
    auto size = be.current_buffer({});
    if (!size || *size < 1) {
      if (++misses > limit) {
        end_text = "Kamera liefert keine Bilder";
        break;
      }
      continue;
    }
    if (sample.size() < *size) sample.resize(*size);
    auto got = be.current_buffer(std::span<uint8_t>(sample.data(), *size));
    misses = 0;
    // A failed or short read leaves rgb untouched, so the previous picture goes out again, or
    // black before the first one.
    if (got && *size >= stride * h) {
      for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* src = sample.data() + (bottom_up ? h - 1 - y : y) * stride;
        uint8_t* dst = rgb.data() + size_t(y) * w * 3;
        for (uint32_t x = 0; x < w; ++x) {
          // Samples hold blue, green, red; the converter gets red first.
          dst[3 * x] = src[3 * x + 2];
          dst[3 * x + 1] = src[3 * x + 1];
          dst[3 * x + 2] = src[3 * x];
        }
      }
    }
    if (meetcam::convert_rgb_frame(rgb, w, h, in.width, in.height, nv12))
      meetcam::publish_picture(in.shared, nv12, in.width, in.height);
  }
  be.stop();
  be.release();
  if (end_text) in.shared.error->set(*end_text);
}

}  // namespace camdshow
