/*
 * Turns the bytes of a model file into a Model ready to run, or into an error text. Model::parse
 * reads the header, then one op record after another through a bounds-checked cursor, widening the
 * weights and deriving each op's output shape from shapes already known. Ops must therefore come
 * in execution order, with tensor 0 as the given input. Buffers and the ring are sized only once
 * the whole list has passed, and run() later indexes by these shapes unchecked.
 */
#include "media/bgeffect/net_model.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <string>

namespace bgeffect::net {
namespace {

using Fail = std::unexpected<std::string>;

// Little-endian cursor; pos moves only on a successful read. Testing the size first keeps b.size()
// - 4 from wrapping on a short span.
struct Reader {
  std::span<const uint8_t> b;
  uint64_t pos = 0;
  bool u32(uint32_t& v) {
    if (b.size() < 4 || pos > b.size() - 4) return false;
    v = uint32_t(b[pos]) | uint32_t(b[pos + 1]) << 8 | uint32_t(b[pos + 2]) << 16 | uint32_t(b[pos + 3]) << 24;
    pos += 4;
    return true;
  }
};

constexpr uint32_t kNone = 0xFFFFFFFFu;

bool dim_ok(uint32_t v) { return v >= 1 && v <= kMaxDim; }
std::string dim_error(uint32_t v) { return std::string("dimension ") + std::to_string(v) + " out of range"; }

}  // namespace

float half_to_float(uint16_t h) {
  uint32_t sign = uint32_t(h >> 15) << 31;
  uint32_t exp = (h >> 10) & 0x1F, man = h & 0x3FF;
  uint32_t bits;
  if (exp == 0) {
    if (man == 0) {
      bits = sign;
    } else {
      // Subnormal: normalise the mantissa.
      int e = -1;
      // Each shift lowers the exponent by one until the leading one reaches bit 10: 0x0001 takes
      // ten shifts, e ends at 9, and exponent field 103 gives 2^-24.
      do {
        ++e;
        man <<= 1;
      } while (!(man & 0x400));
      bits = sign | uint32_t(127 - 15 - e) << 23 | (man & 0x3FF) << 13;
    }
  } else if (exp == 31) {
    bits = sign | 0x7F800000u | man << 13;
  } else {
    // Rebiases the exponent from 15 to 127: 0x3C00 has exp 15, which becomes 127, so the result is
    // 1.0.
    bits = sign | (exp + 127 - 15) << 23 | man << 13;
  }
  return std::bit_cast<float>(bits);
}

uint64_t Model::buffer_floats() const {
  uint64_t n = 0;
  for (const auto& b : buffers) n += b.size();
  return n;
}

std::expected<Model, std::string> Model::parse(std::span<const uint8_t> bytes) {
  if (bytes.size() < 32 || std::memcmp(bytes.data(), "OSEG", 4) != 0) return Fail("not a segmentation model (OSEG)");
  Reader r{bytes, 4};
  uint32_t version, channels, ih, iw, tensors, output, op_count;
  // These 28 bytes from offset 4 lie inside the 32 checked above, so the reads cannot fail.
  r.u32(version), r.u32(channels), r.u32(ih), r.u32(iw), r.u32(tensors), r.u32(output), r.u32(op_count);
  if (version != 1) return Fail(std::string("model format version ") + std::to_string(version) + " not supported");
  if (!dim_ok(ih)) return Fail(dim_error(ih));
  if (!dim_ok(iw)) return Fail(dim_error(iw));
  if (output >= tensors || channels != 3 || !dim_ok(tensors) || !dim_ok(op_count))
    return Fail("model header out of range");
  Model m;
  m.input_height = ih, m.input_width = iw, m.output = output;
  m.shapes.assign(tensors, Shape{});
  std::vector<bool> computed(tensors, false);
  m.shapes[0] = Shape{ih, iw, 3};
  computed[0] = true;
  m.ops.reserve(op_count);
  const std::string truncated = "model file truncated";
  for (uint32_t i = 0; i < op_count; ++i) {
    uint32_t code, out, in, in2, pcount;
    if (!r.u32(code) || !r.u32(out) || !r.u32(in) || !r.u32(in2) || !r.u32(pcount)) return Fail(truncated);
    if (pcount > 16) return Fail("too many op parameters");
    uint32_t p[16] = {};
    for (uint32_t k = 0; k < pcount; ++k)
      if (!r.u32(p[k])) return Fail(truncated);
    uint32_t nweights;
    if (!r.u32(nweights)) return Fail(truncated);
    if (nweights > kMaxWeights) return Fail("weights too large");
    uint64_t wbytes = uint64_t(nweights) * 2;
    if (wbytes > bytes.size() - r.pos) return Fail(truncated);
    Op op;
    op.weights.resize(nweights);
    for (uint32_t k = 0; k < nweights; ++k)
      op.weights[k] = half_to_float(uint16_t(bytes[r.pos + 2 * k] | bytes[r.pos + 2 * k + 1] << 8));
    // An odd count is padded to four bytes: 3 weights take 6 + 2. If the padding runs past the
    // end, the next read or the final length check fails.
    r.pos += wbytes + (nweights % 2 ? 2 : 0);

    // Each slot is written once and slot 0 stays the input. With the checks below, an op's output
    // is never one of its inputs, which run() needs because it moves the output buffer away while
    // reading them.
    if (out == 0 || out >= tensors || in >= tensors || computed[out]) return Fail("bad tensor slot");
    if (!computed[in]) return Fail("tensor used before it is computed");
    if (in2 != kNone && (in2 >= tensors || !computed[in2])) return Fail("bad second input");
    if (code < 1 || code > 11) return Fail(std::string("op code ") + std::to_string(code) + " not supported (newer model? update the app)");
    // Fewest parameters by op code; surplus ones are read and ignored.
    static constexpr uint32_t needed[12] = {0, 9, 8, 5, 1, 1, 0, 0, 0, 0, 2, 2};
    if (pcount < needed[code]) return Fail(std::string("op ") + std::to_string(code) + " needs " + std::to_string(needed[code]) + " parameters");
    op.kind = OpKind(code);
    op.out = out, op.in = in;
    if (in2 != kNone) op.in2 = in2;
    const Shape s = m.shapes[in];
    Shape o = s;
    auto activation = [&](uint32_t a) -> std::optional<std::string> {
      if (a >= 4) return std::string("unknown activation ") + std::to_string(a) + "";
      op.act = Activation(a);
      return std::nullopt;
    };
    switch (op.kind) {
      case OpKind::Conv:
      case OpKind::DepthwiseConv: {
        bool full = op.kind == OpKind::Conv;
        op.kh = p[0], op.kw = p[1], op.stride = p[2];
        for (uint32_t v : {op.kh, op.kw, op.stride})
          if (!dim_ok(v)) return Fail(dim_error(v));
        op.pad_top = p[3], op.pad_left = p[4], op.pad_bottom = p[5], op.pad_right = p[6];
        // Padding stays below the longer kernel side, so a 1 x 1 kernel has none. fusion_at relies
        // on that: it tests kernel and stride but not padding.
        uint32_t k = std::max(op.kh, op.kw);
        for (uint32_t pad : {op.pad_top, op.pad_left, op.pad_bottom, op.pad_right})
          if (pad >= k) return Fail("padding too large");
        uint64_t hh = uint64_t(s.h) + op.pad_top + op.pad_bottom, ww = uint64_t(s.w) + op.pad_left + op.pad_right;
        if (hh < op.kh || ww < op.kw) return Fail("kernel larger than input");
        uint32_t co = s.c;
        if (full) {
          co = p[7];
          if (!dim_ok(co)) return Fail(dim_error(co));
        }
        // One bias per output channel follows the taps. A 3 x 3 convolution from 16 to 8 channels
        // needs (9 * 16 + 1) * 8 = 1160 weights, a depthwise one on 16 channels (9 + 1) * 16 =
        // 160.
        uint64_t want = full ? (uint64_t(op.kh) * op.kw * s.c + 1) * co : (uint64_t(op.kh) * op.kw + 1) * s.c;
        if (nweights != want) return Fail(full ? "conv weights do not match" : "depthwise weights do not match");
        if (auto e = activation(p[full ? 8 : 7])) return Fail(*e);
        op.out_channels = co;
        // A remainder is dropped: 256 rows plus 1 of padding, kernel 3 and stride 2 give 254 / 2 +
        // 1 = 128.
        o = Shape{uint32_t((hh - op.kh) / op.stride + 1), uint32_t((ww - op.kw) / op.stride + 1), co};
        break;
      }
      case OpKind::TransposedConv: {
        op.kh = p[0], op.kw = p[1], op.stride = p[2], op.out_channels = p[3];
        for (uint32_t v : {op.kh, op.kw, op.stride, op.out_channels})
          if (!dim_ok(v)) return Fail(dim_error(v));
        // With kernel equal to stride each output pixel comes from exactly one input pixel, so the
        // kernels can assign results instead of accumulating them.
        if (op.kh != op.stride || op.kw != op.stride) return Fail("only non-overlapping transposed convolutions");
        if (nweights != (uint64_t(op.kh) * op.kw * s.c + 1) * op.out_channels)
          return Fail("transposed conv weights do not match");
        if (auto e = activation(p[4])) return Fail(*e);
        uint64_t oh = uint64_t(s.h) * op.stride, ow = uint64_t(s.w) * op.stride;
        // Checked in 64 bits before the sizes are narrowed to 32 bits below.
        if (oh * ow * op.out_channels > kMaxTensor) return Fail("tensor too large");
        o = Shape{uint32_t(oh), uint32_t(ow), op.out_channels};
        break;
      }
      case OpKind::Add:
      case OpKind::Mul: {
        if (!op.in2) return Fail("add/mul needs two inputs");
        const Shape s2 = m.shapes[*op.in2];
        // Only the second input may be 1 x 1 x C; the output always takes the first one's shape.
        if (!(s2 == s || (s2.h == 1 && s2.w == 1 && s2.c == s.c))) return Fail("add/mul shapes do not match");
        if (auto e = activation(p[0])) return Fail(*e);
        break;
      }
      case OpKind::GlobalAvgPool:
        o = Shape{1, 1, s.c};
        break;
      case OpKind::Resize: {
        float oh = std::round(float(p[0]) / 1000.0f * float(s.h));
        float ow = std::round(float(p[1]) / 1000.0f * float(s.w));
        // resize_walk keeps its column taps in an array of kMaxDim entries, so the width must not
        // exceed that.
        if (!(oh >= 1.0f && oh <= float(kMaxDim) && ow >= 1.0f && ow <= float(kMaxDim)))
          return Fail("resize out of range");
        o = Shape{uint32_t(oh), uint32_t(ow), s.c};
        // Taken from the rounded size, not the parameter: 5 rows at 1500 thousandths become 8, so
        // the scale is 1.6.
        op.scale_y = float(o.h) / float(s.h);
        op.scale_x = float(o.w) / float(s.w);
        break;
      }
      case OpKind::ScaleShift:
        op.scale = std::bit_cast<float>(p[0]);
        op.offset = std::bit_cast<float>(p[1]);
        break;
      default:
        break;
    }
    if (o.count() > kMaxTensor) return Fail("tensor too large");
    m.shapes[out] = o;
    computed[out] = true;
    m.ops.push_back(std::move(op));
  }
  if (r.pos != bytes.size()) return Fail("model file has the wrong length");
  uint64_t total = 0;
  for (const auto& s : m.shapes) total += s.count();
  if (total > kMaxModelFloats) return Fail("model needs too much memory");
  // Also catches an output slot no op has written, whose shape is still 0 x 0 x 0.
  if (!(m.shapes[output] == Shape{ih, iw, 1})) return Fail("model output must be one mask in the input size");
  m.buffers.resize(tensors);
  for (uint32_t t = 0; t < tensors; ++t) m.buffers[t].assign(m.shapes[t].count(), 0.0f);
  // Must come after ops, shapes and output are final, since ring_floats looks for fusions in them.
  m.ring.assign(ring_floats(m), 0.0f);
  return m;
}

}  // namespace bgeffect::net
