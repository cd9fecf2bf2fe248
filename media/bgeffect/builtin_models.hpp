// The two person models carried in the program, in the OSEG format. No trained
// network ships with the program: the weights are seeded, so these masks do not
// follow a person; trained models come through the background catalogue.
#pragma once

#include <cstdint>
#include <vector>

namespace bgeffect::net {

enum class ModelKind { General, Landscape };

// The model file of a kind (general 256 x 256, landscape 144 x 256 pixels).
std::vector<uint8_t> builtin_model_file(ModelKind kind);

}  // namespace bgeffect::net
