// A person-segmentation network loaded from an OSEG file: a flat list of
// tensor ops with binary16 weights, every size checked at load time so that
// running it needs no checks and allocates nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bgeffect::net {

enum class OpKind : uint32_t {
  Conv = 1,
  DepthwiseConv = 2,
  TransposedConv = 3,
  Add = 4,
  Mul = 5,
  Relu = 6,
  HardSwish = 7,
  Sigmoid = 8,
  GlobalAvgPool = 9,
  Resize = 10,
  ScaleShift = 11,
};

enum class Activation : uint32_t { None = 0, Relu = 1, HardSwish = 2, Sigmoid = 3 };

struct Shape {
  uint32_t h = 0, w = 0, c = 0;
  uint64_t count() const { return uint64_t(h) * w * c; }
  bool operator==(const Shape&) const = default;
};

struct Op {
  OpKind kind = OpKind::Relu;
  Activation act = Activation::None;
  uint32_t out = 0, in = 0;
  std::optional<uint32_t> in2;
  uint32_t kh = 0, kw = 0, stride = 1;
  uint32_t pad_top = 0, pad_left = 0, pad_bottom = 0, pad_right = 0;
  uint32_t out_channels = 0;
  std::vector<float> weights;
  float scale_y = 1.0f, scale_x = 1.0f;  // Resize: output size over input size
  float scale = 1.0f, offset = 0.0f;     // ScaleShift
};

inline constexpr uint32_t kMaxDim = 4096;
inline constexpr uint32_t kMaxWeights = 16777216;
inline constexpr uint64_t kMaxTensor = 16777216;
inline constexpr uint64_t kMaxModelFloats = 33554432;

struct Model {
  std::vector<Op> ops;
  std::vector<Shape> shapes;
  std::vector<std::vector<float>> buffers;
  uint32_t output = 0;
  uint32_t input_width = 0, input_height = 0;
  // A 1 x 1 convolution feeding a depthwise one runs row by row inside it, its
  // rows in `ring` when nothing else reads them; an Add or Mul right after takes
  // each depthwise row; a Resize feeding a 1 x 1 convolution hands it row by row;
  // an Add or Mul feeding only the next Add, Mul or mean runs in one pass with it.
  // Buffers only the rows saw stay as loaded. Tests turn `fused` off to compare
  // with op-by-op runs.
  bool fused = true;
  std::vector<float> ring;

  static std::expected<Model, std::string> parse(std::span<const uint8_t> bytes);
  uint64_t buffer_floats() const;

  // Tensor 0, input_height x input_width x 3 floats (R, G, B in 0..1), for the caller to fill.
  std::span<float> input();
  // The mask, input_height x input_width floats; valid until the next run.
  std::span<const float> run();
};

float half_to_float(uint16_t h);

// Floats of `Model::ring` that the fused walks of a model need.
uint64_t ring_floats(const Model& m);

// Whether the 8-lane kernels are used: decided once per process (AVX2 and no OD_SEG_NO_AVX2).
bool avx2_enabled();

}  // namespace bgeffect::net
