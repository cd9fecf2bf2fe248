// The command line's camera diagnosis: opens a camera step by step as the
// camera thread does, reports every decision and saves the first usable picture.
#include <cstdio>
#include <string>

#include "media/codec/meetcam_convert.hpp"
#include "media/codec/meetcam_diagnose.hpp"
#include "media/codec/meetcam_match.hpp"
#include "media/codec/meetcam_reader.hpp"

namespace meetcam {
namespace {

// Collects the text to return and prints each line at once. The flush gets a line out before the
// next step, even if that step hangs in a driver.
struct Report {
  std::string text;
  void line(const std::string& l) {
    std::printf("%s\n", l.c_str());
    std::fflush(stdout);
    text += l;
    text += '\n';
  }
};

// An empty folder gives the bare name, so the picture lands in the working directory.
std::string join(const std::string& folder, const char* name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string fmt1(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", v);
  return b;
}

}  // namespace

// Runs the diagnosis on the machine's own devices; the other overload takes any device layer.
std::string diagnose_camera(const std::optional<std::string>& camera, uint32_t W, uint32_t H, uint32_t F,
                            const std::string& folder) {
  return diagnose_camera(*camdev::system_layer(), camera, W, H, F, folder);
}

// Goes through device choice, type setting, reading and unpacking, with a report line at each
// decision. Failures up to the creation of the reader return only their own text, which is not
// printed here; from then on the collected report is returned.
std::string diagnose_camera(camdev::DeviceLayer& layer, const std::optional<std::string>& camera, uint32_t W,
                            uint32_t H, uint32_t F, const std::string& folder) {
  ensure_media_foundation();
  auto devices = layer.devices();
  const camdev::DeviceInfo* dev = nullptr;
  std::string id = camera.value_or("");
  for (auto& d : devices)
    if (camera_matches(id, d.name, d.link)) {
      dev = &d;
      break;
    }
  if (!dev) return "keine Kamera gefunden";
  auto source = layer.open(*dev);
  if (!source) return "camera cannot be opened: " + source.error().text();
  Report rep;
  rep.line("Kamera: " + dev->name);
  rep.line("Wunsch: " + std::to_string(W) + "x" + std::to_string(H) + " @" + std::to_string(F) + " fps NV12");
  auto reader_r = reader_from_source(std::move(*source));
  if (!reader_r) return "Leser: " + reader_r.error().text();
  SourceReader& reader = *reader_r;

  rep.line("--- what the camera offers by itself ---");
  // Stops at the first index without a type, and at 64 in any case.
  for (uint32_t i = 0; i < 64; ++i) {
    auto t = reader.native_type(i);
    if (!t) break;
    char idx[8];
    std::snprintf(idx, sizeof idx, "%2u", i);
    rep.line(std::string("  [") + idx + "] " + describe_type(*t));
  }

  bool scale = false;
  MediaType wish;
  wish.subtype = camdev::kNV12;
  wish.size = Size{W, H};
  if (F != 0) wish.rate = Size{F, 1};
  // Here the exact wish is tried first and the native type afterwards, while `device_branch` takes
  // the native type first and its own type only as a fallback.
  if (auto st = reader.set_current_type(wish)) {
    rep.line("Requested size accepted (WARNING: says nothing about the real data)");
  } else {
    rep.line("Wunschgroesse abgelehnt (" + st.error().text() + ") -> nur NV12 setzen");
    scale = true;
    MediaType only;
    only.subtype = camdev::kNV12;
    // The second attempt names neither size nor rate; if NV12 alone is refused too, there is
    // nothing to read and the diagnosis ends.
    if (auto st2 = reader.set_current_type(only); !st2)
      return rep.text + "\ncamera cannot do NV12: " + st2.error().text();
  }

  ensure_media_foundation();
  // Tried even when the wish was accepted, so a native type that can be set replaces it.
  if (auto best = best_native_nv12(reader, W, H, F)) {
    rep.line("bestes natives NV12: " + describe_type(*best));
    if (auto st = reader.set_current_type(*best)) {
      rep.line("natives Format gesetzt");
      scale = true;
    } else {
      rep.line("natives Format abgelehnt: " + st.error().text());
    }
  } else {
    rep.line("kein natives NV12 gefunden");
  }

  (void)reader.select_stream();
  if (auto cur = reader.current_type()) rep.line("JETZT eingestellt: " + describe_type(*cur));
  // Unpacking needs the size now in force, not the wished one. `scale` only feeds the report line;
  // whether a scaled picture is saved is decided later by the real size.
  Size src = current_size(reader).value_or(Size{W, H});
  if (src != Size{W, H}) scale = true;
  rep.line("Quelle " + std::to_string(src.first) + "x" + std::to_string(src.second) + ", Ziel " + std::to_string(W) +
           "x" + std::to_string(H) + ", skalieren=" + (scale ? "true" : "false"));

  int samples = 0;
  std::vector<uint8_t> pic, scaled;
  // At most 60 reads. Reads without a sample use up a round but do not count as samples.
  for (int call = 0; call < 60; ++call) {
    auto r = reader.read_sample();
    if (!r) {
      rep.line("ReadSample fehlgeschlagen");
      return rep.text;
    }
    if (!r->sample) continue;
    // The first 11 samples are passed over and the 12th is examined. If 60 reads bring fewer than
    // 12, the report ends without a picture.
    if (++samples < 12) continue;
    const Sample& s = *r->sample;
    rep.line("--- Puffer (Runde " + std::to_string(call) + ") ---");
    rep.line("  GetCurrentLength " + std::to_string(s.length) + "  GetMaxLength " + std::to_string(s.capacity) +
             "  dicht waere " + std::to_string(uint64_t(src.first) * src.second * 3 / 2));
    if (s.pitch < 1)
      rep.line("  kein IMF2DBuffer");
    else
      rep.line("  IMF2DBuffer: pitch " + std::to_string(s.pitch));
    // True if the buffer holds luma and chroma rows at the reported pitch: 640x480 at pitch 704
    // needs 704 * 480 * 3 / 2 = 506880 bytes. The result is only printed and is not passed to
    // `bild_holen`.
    bool two_d = s.pitch >= 1 && s.length >= uint64_t(src.second) * uint64_t(s.pitch) * 3 / 2;
    rep.line(std::string("  Weg im Code: ") + (two_d ? "2D-Pfad (nv12_packen)" : "flacher Rueckfall (Lock)"));
    auto real = bild_holen(s, src.first, src.second, pic);
    if (!real) {
      rep.line("  bild_holen: FEHLGESCHLAGEN");
      return rep.text;
    }
    rep.line("  bild_holen ok, " + std::to_string(pic.size()) + " Bytes, ECHTE Groesse " + std::to_string(real->first) +
             "x" + std::to_string(real->second));
    uint64_t n = uint64_t(real->first) * real->second;
    double y = 0, u = 0, v = 0;
    uint64_t nu = 0, nv = 0;
    for (uint64_t i = 0; i < n && i < pic.size(); ++i) y += pic[i];
    // From `n` on the bytes alternate U, V, so even distances go to U and odd ones to V. Grey has
    // 128 in both, so means far from it hint at a wrong layout or size.
    for (uint64_t i = n; i < pic.size(); ++i) ((i - n) % 2 == 0 ? (u += pic[i], ++nu) : (v += pic[i], ++nv));
    rep.line("  Mittelwerte: Y " + fmt1(n ? y / double(n) : 0) + "  U " + fmt1(nu ? u / double(nu) : 0) + "  V " +
             fmt1(nv ? v / double(nv) : 0) + "  (U/V sollten nahe 128 liegen)");
    // Saved before any scaling, so faults of the unpacking can be told from faults of the scaling.
    rep.line("  " + save_picture(join(folder, "cam-roh.png"), pic, real->first, real->second));
    // A second picture exists only if the real size differs from the wish and the scaling
    // succeeded.
    if (*real != Size{W, H} && scale_nv12(pic, real->first, real->second, W, H, scaled))
      rep.line("  " + save_picture(join(folder, "cam-fertig.png"), scaled, W, H));
    return rep.text;
  }
  return rep.text;
}

}  // namespace meetcam
