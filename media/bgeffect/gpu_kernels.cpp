/*
 * Keeps the compute steps of the card's frame path as one GLSL text and compiles it with shaderc
 * into a SPIR-V module per kernel. The uniform block, buffers and helpers are shared, and a macro
 * made from the kernel's name selects the one main that is built. The mask goes from raw through
 * prev, up, fine and alpha to alpha_v, which weights the background blur and drives the blend into
 * out_send and out_self; out_self then becomes RGBA. Later kernels read buffers that earlier ones
 * filled, so a frame runs them in the order of the names, with writes made visible between steps.
 */
#include "media/bgeffect/gpu_kernels.hpp"

#include <shaderc/shaderc.hpp>

#include <string>

namespace bgeffect::gpu {

// The position here is the kernel number used by the binding table and by the compiled modules, so
// all three must keep the same order. Each name is also the tail of a KERNEL_ macro in the source:
// rename one only here and no main is left to compile. The work group size differs too. k_smooth
// runs over a flat list in groups of 64, the others over 8 by 8 tiles, so a 1280x720 picture takes
// 160x90 groups for alpha_up, but blend_y handles four pixels per invocation and needs 40x90.
const std::array<std::string_view, kKernelCount> kKernelNames = {
    "k_smooth", "guide_up", "refine", "alpha_up", "view_h", "view_v",
    "blur_down", "box_h", "box_v", "blend_y", "blend_uv", "rgba"};

// Gives the binding numbers that a kernel's main refers to, for building its descriptor layout.
// Binding 0 is the uniform block, 1 to 4 are sampled images and the rest storage buffers, so the
// number alone tells the descriptor type. The returned reference points into a static table and
// stays valid until the program ends.
const std::vector<uint32_t>& kernel_bindings(size_t kernel) {
  // A row names what the code refers to, not what a given frame reads. The blend kernels list both
  // the background image and blur_a (11), though u.picture selects one of them, and view_v lists
  // the change buffer (18) even when cgate is 0; Vulkan still wants valid descriptors there. box_h
  // goes from 11 to 12 and box_v back to 11, so the pair can be repeated and the blend finds its
  // result in 11. Rows are not sorted, so go by the number, not the place in the row. A kernel
  // that starts using another buffer needs its number added here.
  static const std::array<std::vector<uint32_t>, kKernelCount> table = {{
      {0, 5, 6},
      {0, 1, 2, 6, 7, 8},
      {0, 7, 8, 9},
      {0, 9, 10},
      {0, 10, 16},
      {0, 10, 16, 17, 18},
      {0, 1, 2, 17, 11},
      {0, 11, 12},
      {0, 11, 12},
      {0, 1, 3, 17, 11, 13, 14},
      {0, 2, 4, 17, 11, 13, 14},
      {0, 14, 15},
  }};
  // at() throws std::out_of_range for a number of kKernelCount or more instead of reading past the
  // table.
  return table.at(kernel);
}

namespace {

// `precise` keeps the compiler from fusing multiplies and adds, so the float
// results follow the processor twins' order of operations.
constexpr std::string_view kSource = R"glsl(
#version 450
#extension GL_EXT_samplerless_texture_functions : require

#if defined(KERNEL_k_smooth)
layout(local_size_x = 64) in;
#else
layout(local_size_x = 8, local_size_y = 8) in;
#endif

layout(std140, set = 0, binding = 0) uniform U {
  uint w, h, mw, mh, fw, fh, bw, bh;
  float lo, hi, sbelow, skeep;
  uint first, picture, preflip, box_r;
  float wrap, lut_scale, kcol, lut_step;
  ivec4 ox;
  ivec4 oy;
  int ox4, oy4, vdx, vdy;
  uint gleft, gright, gup, gdown;
  uint cw, ch, cell, cgate;
} u;

layout(set = 0, binding = 1) uniform texture2D cam_y;
layout(set = 0, binding = 2) uniform texture2D cam_uv;
layout(set = 0, binding = 3) uniform texture2D bg_y;
layout(set = 0, binding = 4) uniform texture2D bg_uv;
layout(std430, set = 0, binding = 5) readonly buffer Raw { float raw[]; };
layout(std430, set = 0, binding = 6) buffer Prev { float prev[]; };
layout(std430, set = 0, binding = 7) buffer Up { float up[]; };
layout(std430, set = 0, binding = 8) buffer Guide { vec4 guide[]; };
layout(std430, set = 0, binding = 9) buffer Fine { float fine[]; };
layout(std430, set = 0, binding = 10) buffer Alpha { uint alpha[]; };
layout(std430, set = 0, binding = 11) buffer BlurA { vec4 blur_a[]; };
layout(std430, set = 0, binding = 12) buffer BlurB { vec4 blur_b[]; };
layout(std430, set = 0, binding = 13) buffer OutSend { uint out_send[]; };
layout(std430, set = 0, binding = 14) buffer OutSelf { uint out_self[]; };
layout(std430, set = 0, binding = 15) buffer OutRgba { uint out_rgba[]; };
layout(std430, set = 0, binding = 16) buffer ViewTmp { uint view_tmp[]; };
layout(std430, set = 0, binding = 17) buffer AlphaV { uint alpha_v[]; };
layout(std430, set = 0, binding = 18) readonly buffer Change { uint change[]; };

uint byte_of(float v) { return uint(floor(v * 255.0 + 0.5)); }

// Round half away from zero for v >= 0, as the processor's std::round.
float round_up_half(float v) {
  precise float t = floor(v);
  if (v - t >= 0.5) t = t + 1.0;
  return t;
}

#define BILINEAR(NAME, BUF)                                                              \
  float NAME(uint x, uint y, uint sw, uint sh, uint dw, uint dh) {                       \
    precise float scx = float(sw) / float(dw);                                           \
    precise float scy = float(sh) / float(dh);                                           \
    precise float fx = clamp((float(x) + 0.5) * scx - 0.5, 0.0, float(sw - 1u));         \
    precise float fy = clamp((float(y) + 0.5) * scy - 0.5, 0.0, float(sh - 1u));         \
    uint x0 = uint(fx), y0 = uint(fy);                                                   \
    uint x1 = min(x0 + 1u, sw - 1u), y1 = min(y0 + 1u, sh - 1u);                          \
    precise float ax = fx - float(x0);                                                   \
    precise float ay = fy - float(y0);                                                   \
    precise float top = BUF[y0 * sw + x1] * ax + BUF[y0 * sw + x0] * (1.0 - ax);         \
    precise float bot = BUF[y1 * sw + x1] * ax + BUF[y1 * sw + x0] * (1.0 - ax);         \
    precise float v = bot * ay + top * (1.0 - ay);                                       \
    return v;                                                                            \
  }

BILINEAR(sample_prev, prev)
BILINEAR(sample_fine, fine)

// (first cell, second cell, weight in sixteenths) of a pixel along one grid axis.
uvec3 change_axis(uint p, uint cellsize, uint n) {
  int v = 2 * int(p) + 1 - int(cellsize);
  uint i0 = 0u, f = 0u;
  if (v > 0) {
    int two = 2 * int(cellsize);
    i0 = uint(v / two);
    f = uint((v % two) * 16 / two);
  }
  i0 = min(i0, n - 1u);
  return uvec3(i0, min(i0 + 1u, n - 1u), f);
}

uint wrap_of(uint a) {
  precise float l = float(a) / 255.0;
  precise float p = 4.0 * l * (1.0 - l) * u.wrap * 256.0;
  return uint(clamp(round_up_half(p), 0.0, 256.0));
}

uint mixb(uint c, uint b, uint a, uint wr) {
  uint f = (c * a + b * (255u - a) + 127u) / 255u;
  return (f * (256u - wr) + b * wr) >> 8;
}

vec4 blur_at(float px, float py) {
  precise float fx = clamp(px, 0.0, float(u.bw - 1u));
  precise float fy = clamp(py, 0.0, float(u.bh - 1u));
  uint x0 = uint(fx), y0 = uint(fy);
  uint x1 = min(x0 + 1u, u.bw - 1u), y1 = min(y0 + 1u, u.bh - 1u);
  precise float ax = fx - float(x0);
  precise float ay = fy - float(y0);
  precise vec4 top = blur_a[y0 * u.bw + x1] * ax + blur_a[y0 * u.bw + x0] * (1.0 - ax);
  precise vec4 bot = blur_a[y1 * u.bw + x1] * ax + blur_a[y1 * u.bw + x0] * (1.0 - ax);
  precise vec4 v = bot * ay + top * (1.0 - ay);
  return v;
}

uint luma_at(texture2D t, uint x, uint y) { return byte_of(texelFetch(t, ivec2(x, y), 0).r); }
uvec2 chroma_at(texture2D t, uint x, uint y) {
  vec4 c = texelFetch(t, ivec2(x, y), 0);
  return uvec2(byte_of(c.r), byte_of(c.g));
}

#if defined(KERNEL_k_smooth)
void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= u.mw * u.mh) return;
  prev[i] = raw[i];
}
#endif

#if defined(KERNEL_guide_up)
void main() {
  uint x = gl_GlobalInvocationID.x, y = gl_GlobalInvocationID.y;
  if (x >= u.fw || y >= u.fh) return;
  precise float scx = float(u.w) / float(u.fw);
  precise float scy = float(u.h) / float(u.fh);
  precise float px = (float(x) + 0.5) * scx;
  precise float py = (float(y) + 0.5) * scy;
  uint cx = min(uint(px), u.w - 1u), cy = min(uint(py), u.h - 1u);
  float l = float(luma_at(cam_y, cx, cy));
  uvec2 c = chroma_at(cam_uv, cx / 2u, cy / 2u);
  precise float yy = (l - 16.0) * 1.164;
  precise float uu = float(c.x) - 128.0;
  precise float vv = float(c.y) - 128.0;
  precise float r = (vv * 1.596 + yy) / 255.0;
  precise float g = ((uu * -0.392 + yy) + vv * -0.813) / 255.0;
  precise float b = (uu * 2.017 + yy) / 255.0;
  uint i = y * u.fw + x;
  guide[i] = vec4(r, g, b, 0.0);
  up[i] = sample_prev(x, y, u.mw, u.mh, u.fw, u.fh);
}
#endif

#if defined(KERNEL_refine)
void main() {
  uint x = gl_GlobalInvocationID.x, y = gl_GlobalInvocationID.y;
  if (x >= u.fw || y >= u.fh) return;
  int dx[5] = int[5](u.ox.x, u.ox.y, u.ox.z, u.ox.w, u.ox4);
  int dy[5] = int[5](u.oy.x, u.oy.y, u.oy.z, u.oy.w, u.oy4);
  vec3 c = guide[y * u.fw + x].xyz;
  precise float s = 0.0;
  precise float n = 0.0;
  for (int j = 0; j < 5; ++j) {
    uint qy = uint(clamp(int(y) + dy[j], 0, int(u.fh) - 1));
    for (int k = 0; k < 5; ++k) {
      uint qx = uint(clamp(int(x) + dx[k], 0, int(u.fw) - 1));
      uint q = qy * u.fw + qx;
      vec3 g = guide[q].xyz;
      precise float dr = g.x - c.x;
      precise float dg = g.y - c.y;
      precise float db = g.z - c.z;
      precise float d = dr * dr + dg * dg + db * db;
      if (!(d < 0.5)) continue;
      precise float ws = exp(-float((k - 2) * (k - 2) + (j - 2) * (j - 2)) / 4.5);
      precise float wc = exp(-floor(d * u.lut_scale) * u.lut_step * u.kcol);
      precise float gw = ws * wc;
      s = s + up[q] * gw;
      n = n + gw;
    }
  }
  precise float m = s / max(n, 0.00001);
  precise float t = clamp((m - u.lo) / (u.hi - u.lo), 0.0, 1.0);
  precise float e = (3.0 - 2.0 * t) * t * t;
  fine[y * u.fw + x] = e;
}
#endif

#if defined(KERNEL_alpha_up)
void main() {
  uint x = gl_GlobalInvocationID.x, y = gl_GlobalInvocationID.y;
  if (x >= u.w || y >= u.h) return;
  float v;
  if (u.fw == u.w && u.fh == u.h) v = fine[y * u.w + x];
  else v = clamp(sample_fine(x, y, u.fw, u.fh, u.w, u.h), 0.0, 1.0);
  alpha[y * u.w + x] = byte_of(v);
}
#endif

#if defined(KERNEL_view_h)
void main() {
  uint x = gl_GlobalInvocationID.x, y = gl_GlobalInvocationID.y;
  if (x >= u.w || y >= u.h) return;
  int sy = clamp(int(y) - u.vdy, 0, int(u.h) - 1);
  uint m = 0u;
  for (int d = -int(u.gright); d <= int(u.gleft); ++d) {
    int sx = clamp(int(x) - u.vdx + d, 0, int(u.w) - 1);
    m = max(m, alpha[uint(sy) * u.w + uint(sx)]);
  }
  view_tmp[y * u.w + x] = m;
}
#endif

#if defined(KERNEL_view_v)
void main() {
  uint x = gl_GlobalInvocationID.x, y = gl_GlobalInvocationID.y;
  if (x >= u.w || y >= u.h) return;
  uint m = 0u;
  for (int d = -int(u.gdown); d <= int(u.gup); ++d) {
    int sy = clamp(int(y) + d, 0, int(u.h) - 1);
    m = max(m, view_tmp[uint(sy) * u.w + x]);
  }
  if (u.cgate != 0u) {
    uint a = alpha[y * u.w + x];
    uvec3 tx = change_axis(x, u.cell, u.cw), ty = change_axis(y, u.cell, u.ch);
    uint c00 = change[ty.x * u.cw + tx.x], c10 = change[ty.x * u.cw + tx.y];
    uint c01 = change[ty.y * u.cw + tx.x], c11 = change[ty.y * u.cw + tx.y];
    uint top = c00 * (16u - tx.z) + c10 * tx.z;
    uint bot = c01 * (16u - tx.z) + c11 * tx.z;
    uint wt = (top * (16u - ty.z) + bot * ty.z + 128u) >> 8;
    wt = wt + (wt >> 7);
    m = (a * (256u - wt) + m * wt + 128u) >> 8;
  }
  alpha_v[y * u.w + x] = m;
}
#endif

#if defined(KERNEL_blur_down)
void main() {
  uint x = gl_GlobalInvocationID.x, y = gl_GlobalInvocationID.y;
  if (x >= u.bw || y >= u.bh) return;
  uint ys = 0u, a = 0u, us = 0u, vs = 0u;
  for (uint j = 0u; j < 4u; ++j)
    for (uint i = 0u; i < 4u; ++i) {
      ys += luma_at(cam_y, 4u * x + i, 4u * y + j);
      a += alpha_v[(4u * y + j) * u.w + 4u * x + i];
    }
  for (uint j = 0u; j < 2u; ++j)
    for (uint i = 0u; i < 2u; ++i) {
      uvec2 c = chroma_at(cam_uv, 2u * x + i, 2u * y + j);
      us += c.x;
      vs += c.y;
    }
  precise float m = float(a) / (16.0 * 255.0);
  precise float wgt = max((1.0 - m) * (1.0 - m), 0.002);
  precise vec4 o = vec4(float(ys) / 16.0 * wgt, float(us) / 4.0 * wgt, float(vs) / 4.0 * wgt, wgt);
  blur_a[y * u.bw + x] = o;
}
#endif

#if defined(KERNEL_box_h)
void main() {
  uint x = gl_GlobalInvocationID.x, y = gl_GlobalInvocationID.y;
  if (x >= u.bw || y >= u.bh) return;
  int r = int(u.box_r);
  precise vec4 s = vec4(0.0);
  for (int k = -r; k <= r; ++k) s = s + blur_a[y * u.bw + uint(clamp(int(x) + k, 0, int(u.bw) - 1))];
  precise vec4 o = s * (1.0 / float(2 * r + 1));
  blur_b[y * u.bw + x] = o;
}
#endif

#if defined(KERNEL_box_v)
void main() {
  uint x = gl_GlobalInvocationID.x, y = gl_GlobalInvocationID.y;
  if (x >= u.bw || y >= u.bh) return;
  int r = int(u.box_r);
  precise vec4 s = vec4(0.0);
  for (int k = -r; k <= r; ++k) s = s + blur_b[uint(clamp(int(y) + k, 0, int(u.bh) - 1)) * u.bw + x];
  precise vec4 o = s * (1.0 / float(2 * r + 1));
  blur_a[y * u.bw + x] = o;
}
#endif

#if defined(KERNEL_blend_y)
void main() {
  uint word = gl_GlobalInvocationID.x, y = gl_GlobalInvocationID.y;
  if (word >= u.w / 4u || y >= u.h) return;
  uint send = 0u, self = 0u;
  for (uint k = 0u; k < 4u; ++k) {
    uint x = 4u * word + k;
    uint a = alpha_v[y * u.w + x];
    uint wr = wrap_of(a);
    uint c = luma_at(cam_y, x, y);
    uint b, bf;
    if (u.picture == 1u) {
      b = luma_at(bg_y, x, y);
      bf = u.preflip == 1u ? luma_at(bg_y, u.w - 1u - x, y) : b;
    } else {
      vec4 s = blur_at((float(x) + 0.5) / 4.0 - 0.5, (float(y) + 0.5) / 4.0 - 0.5);
      precise float q = s.x / max(s.w, 0.0001);
      b = bf = uint(clamp(q, 0.0, 255.0));
    }
    send |= mixb(c, b, a, wr) << (8u * k);
    self |= mixb(c, bf, a, wr) << (8u * k);
  }
  uint i = (y * u.w) / 4u + word;
  out_send[i] = send;
  out_self[i] = self;
}
#endif

#if defined(KERNEL_blend_uv)
void main() {
  uint word = gl_GlobalInvocationID.x, cy = gl_GlobalInvocationID.y;
  if (word >= u.w / 4u || cy >= u.h / 2u) return;
  uint send = 0u, self = 0u;
  for (uint k = 0u; k < 2u; ++k) {
    uint x = 2u * word + k;
    uint r0 = (2u * cy) * u.w + 2u * x, r1 = r0 + u.w;
    uint a = (alpha_v[r0] + alpha_v[r0 + 1u] + alpha_v[r1] + alpha_v[r1 + 1u] + 2u) / 4u;
    uint wr = wrap_of(a);
    uvec2 c = chroma_at(cam_uv, x, cy);
    uvec2 b, bf;
    if (u.picture == 1u) {
      b = chroma_at(bg_uv, x, cy);
      bf = u.preflip == 1u ? chroma_at(bg_uv, u.w / 2u - 1u - x, cy) : b;
    } else {
      vec4 s = blur_at((float(x) + 0.5) / 2.0 - 0.5, (float(cy) + 0.5) / 2.0 - 0.5);
      precise float d = max(s.w, 0.0001);
      precise float qu = s.y / d;
      precise float qv = s.z / d;
      b = bf = uvec2(uint(clamp(qu, 0.0, 255.0)), uint(clamp(qv, 0.0, 255.0)));
    }
    send |= (mixb(c.x, b.x, a, wr) | (mixb(c.y, b.y, a, wr) << 8)) << (16u * k);
    self |= (mixb(c.x, bf.x, a, wr) | (mixb(c.y, bf.y, a, wr) << 8)) << (16u * k);
  }
  uint i = (u.w * u.h + cy * u.w) / 4u + word;
  out_send[i] = send;
  out_self[i] = self;
}
#endif

#if defined(KERNEL_rgba)
int self_byte(uint i) { return int((out_self[i >> 2] >> ((i & 3u) * 8u)) & 255u); }

void main() {
  uint x = gl_GlobalInvocationID.x, y = gl_GlobalInvocationID.y;
  if (x >= u.w || y >= u.h) return;
  uint chh = (u.h + 1u) / 2u, cww = (u.w + 1u) / 2u;
  uint near = min(y / 2u, chh - 1u);
  uint far = (y & 1u) == 0u ? max(near, 1u) - 1u : min(near + 1u, chh - 1u);
  uint base = u.w * u.h;
  uint cx = x / 2u;
  int d, e;
  {
    uint n0 = base + near * u.w + 2u * cx, f0 = base + far * u.w + 2u * cx;
    d = 3 * self_byte(n0) + self_byte(f0);
    e = 3 * self_byte(n0 + 1u) + self_byte(f0 + 1u);
  }
  if ((x & 1u) == 1u && cx + 1u < cww) {
    uint n1 = base + near * u.w + 2u * (cx + 1u), f1 = base + far * u.w + 2u * (cx + 1u);
    int d1 = 3 * self_byte(n1) + self_byte(f1);
    int e1 = 3 * self_byte(n1 + 1u) + self_byte(f1 + 1u);
    d = (d + d1 + 1) >> 1;
    e = (e + e1 + 1) >> 1;
  }
  d = ((d + 2) >> 2) - 128;
  e = ((e + 2) >> 2) - 128;
  int c = self_byte(y * u.w + x) - 16;
  int R = clamp((298 * c + 409 * e + 128) >> 8, 0, 255);
  int G = clamp((298 * c - 100 * d - 208 * e + 128) >> 8, 0, 255);
  int B = clamp((298 * c + 516 * d + 128) >> 8, 0, 255);
  out_rgba[y * u.w + x] = uint(R) | (uint(G) << 8) | (uint(B) << 16) | (255u << 24);
}
#endif
)glsl";

}  // namespace

// The text cannot be compiled as it stands: one KERNEL_ macro must be defined to bring in a main.
// The blend in it first mixes by alpha, then pulls half-transparent edges towards the background.
// With camera 200, background 40, alpha 128 and wrap 0.25, the mix is 120, the fringe weight 64 of
// 256 and the result 100. At alpha 0 and 255 the fringe weight is 0, so solid areas keep the plain
// mix. Output bytes are packed four to a word, which needs a picture width that is a multiple of
// four.
std::string_view kernel_source() { return kSource; }

// Compiles the same source once per kernel and returns the modules in the order of kKernelNames.
// It is all or nothing: the first failure ends the loop and the modules built so far are dropped.
// The full compiler runs for each kernel, so this belongs in the setup of a device and not in the
// frame path.
Result<std::array<std::vector<uint32_t>, kKernelCount>> compile_kernels() {
  shaderc::Compiler compiler;
  // Checked before the loop because no compile call can work without a started compiler.
  if (!compiler.IsValid()) return base::fail("the shader compiler did not start");
  std::array<std::vector<uint32_t>, kKernelCount> out;
  for (size_t i = 0; i < kKernelCount; ++i) {
    // Made anew for each kernel because macro definitions pile up in an options object. A second
    // KERNEL_ macro would bring in a second main, and the compile would fail.
    shaderc::CompileOptions opts;
    // This target yields SPIR-V 1.3, so the modules need a device and instance of Vulkan 1.1 or
    // later.
    opts.SetTargetEnvironment(shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_1);
    // The optimizer may reorder and drop work, but values marked `precise` in the source carry a
    // no-contraction mark into the module, so they are still not fused.
    opts.SetOptimizationLevel(shaderc_optimization_level_performance);
    // Defined without a value, which is enough for the `#if defined` tests in the source.
    opts.AddMacroDefinition("KERNEL_" + std::string(kKernelNames[i]));
    // The kernel's name serves as the file name in compiler messages. The entry point is "main" in
    // every module, so pipelines tell kernels apart by module and not by entry name. The temporary
    // string behind c_str() lives until the call returns.
    auto r = compiler.CompileGlslToSpv(kSource.data(), kSource.size(), shaderc_compute_shader,
                                       std::string(kKernelNames[i]).c_str(), "main", opts);
    // Warnings alone still count as success. The name in front of the message tells which of the
    // builds failed, since they all share one source text.
    if (r.GetCompilationStatus() != shaderc_compilation_status_success)
      return base::fail(std::string(kKernelNames[i]) + ": " + r.GetErrorMessage());
    // Copies the words out because the result object dies at the end of this turn. The vector
    // counts 32-bit words, while Vulkan's codeSize is in bytes, so multiply its size by 4 there.
    out[i].assign(r.cbegin(), r.cend());
  }
  return out;
}

}  // namespace bgeffect::gpu
