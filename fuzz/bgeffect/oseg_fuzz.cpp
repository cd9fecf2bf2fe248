// Parsing must never crash or allocate past its caps; whatever loads must run.
#include <cstddef>
#include <cstdint>

#include "media/bgeffect/net_model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = bgeffect::net::Model::parse({data, size});
  // Only small models are run, so each input stays quick.
  if (m && m->buffer_floats() < (1u << 20)) {
    auto mask = m->run();
    if (mask.size() != size_t(m->input_width) * m->input_height) __builtin_trap();
  }
  return 0;
}
