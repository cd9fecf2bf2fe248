// The two person models carried in the program, in the OSEG format: MediaPipe's
// selfie-segmentation networks (Apache-2.0, licence text beside the program),
// converted from their TensorFlow Lite files at build time.
#pragma once

#include <cstdint>
#include <vector>

namespace bgeffect::net {

enum class ModelKind { General, Landscape };

// The model file of a kind (general 256 x 256, landscape 144 x 256 pixels).
std::vector<uint8_t> builtin_model_file(ModelKind kind);

}  // namespace bgeffect::net
