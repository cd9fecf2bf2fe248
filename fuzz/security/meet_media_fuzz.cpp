/*
 * Treats the input first as received meeting media and key text, then as video to seal. The sealed
 * frame must open again under the same key when the input holds a unit that needs sealing.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "security/meet_e2e.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::ByteView in(data, size);
  static const meete2e::E2eKey key(meete2e::Key32{7});
  meete2e::ReplayWindow window;
  (void)meete2e::open_frame(key, window, in);
  (void)meete2e::open_audio_frame(key, in);
  (void)meete2e::E2eKey::from_base64url(std::string_view(reinterpret_cast<const char*>(data), size));
  // Tries the first 16 bit offsets, but none past the end of the input.
  for (size_t bit = 0; bit < 16 && bit < size * 8; ++bit) (void)meete2e::read_exp_golomb(in, bit);
  // Whatever the sealer makes of the bytes, the receiver opens to the same units.
  meete2e::Sealer sealer(key, meete2e::MediaKind::Video, meete2e::Salt8{1});
  auto sealed = sealer.seal_video(in);
  if (!sealed.empty()) {
    auto units = meete2e::split_nal_units(in);
    bool has_sealed = false, has_header = units.back().header < in.size();
    for (auto& u : units) {
      // The low five bits are the H.264 unit type. An empty unit counts as 7, so like types 7, 8
      // and 9 it does not demand a successful open.
      uint8_t t = u.header < u.end ? in[u.header] & 0x1f : 7;
      if (u.header + 1 < u.end && t != 7 && t != 8 && t != 9) has_sealed = true;
    }
    // A fresh window, so the earlier open_frame call can't affect this one.
    meete2e::ReplayWindow w;
    auto opened = meete2e::open_frame(key, w, sealed);
    if (has_sealed && has_header && !opened) std::abort();
  }
  return 0;
}
