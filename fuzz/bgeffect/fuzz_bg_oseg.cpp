// The OSEG model loader on arbitrary files: it never crashes, and a model it
// accepts runs to a mask of one value per input pixel.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.hpp"
#include "media/bgeffect/net_model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = bgeffect::net::Model::parse(std::span<const uint8_t>(data, size));
  if (!m) {
    fuzzing::check(!m.error().empty(), "a refused file says why");
    return 0;
  }
  fuzzing::check(m->input().size() == size_t(m->input_width) * m->input_height * 3, "input of three channels");
  // Small models only, so that each input stays quick.
  if (m->buffer_floats() > (1u << 20)) return 0;
  auto mask = m->run();
  fuzzing::check(mask.size() == size_t(m->input_width) * m->input_height, "one mask value per pixel");
  return 0;
}
