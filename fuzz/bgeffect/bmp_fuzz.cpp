// Reading must never crash; what it accepts has exactly its stated size.
#include <cstddef>
#include <cstdint>

#include "media/bgeffect/bmp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = bgeffect::decode_bmp(std::span<const uint8_t>(data, size), 4096, 4096);
  if (p && p->rgba.size() != size_t(p->width) * p->height * 4) __builtin_trap();
  return 0;
}
