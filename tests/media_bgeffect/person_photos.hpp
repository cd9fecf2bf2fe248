// Photographs with and without a person (scikit-image's sample pictures, which
// scripts/install-deps.sh unpacks into .deps/), hand-drawn person masks for them,
// and the built-in person models run on them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "media/bgeffect/blob/person_models_blob.hpp"
#include "media/bgeffect/net_model.hpp"
#include "media/codec/image_codec.hpp"

namespace bgtest {

struct Rgb {
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> px;  // w x h x 3
};

inline std::optional<std::vector<uint8_t>> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A PNG or JPEG file as RGB.
inline std::optional<Rgb> read_png_rgb(const std::filesystem::path& p) {
  auto bytes = read_bytes(p);
  if (!bytes) return std::nullopt;
  auto pic = imagecodec::decode_rgba(*bytes, 4096, 4096);
  if (!pic) return std::nullopt;
  Rgb out{pic->width, pic->height, {}};
  out.px.reserve(size_t(out.w) * out.h * 3);
  for (size_t i = 0; i < size_t(out.w) * out.h; ++i)
    out.px.insert(out.px.end(), pic->rgba.begin() + 4 * i, pic->rgba.begin() + 4 * i + 3);
  return out;
}

inline std::filesystem::path photo_dir() { return std::filesystem::path(ONDARA_SOURCE_DIR) / ".deps/skimage-data"; }

// A sample photograph by name ("astronaut", "camera", or a file name such as
// "grass.png"); the test fails at once when it is missing.
inline Rgb photo(const std::string& name) {
  auto file = photo_dir() / (name.find('.') == std::string::npos ? name + ".png" : name);
  auto p = read_png_rgb(file);
  if (!p) ADD_FAILURE() << file.string() << " is missing: run scripts/install-deps.sh";
  return p.value_or(Rgb{});
}

// The hand-drawn person mask of a photograph (1 where the person is), photo-sized.
inline Rgb hand_mask(const std::string& name) {
  auto path = std::filesystem::path(ONDARA_SOURCE_DIR) / "tests/media_bgeffect/fixtures" / (name + "_person.png");
  auto p = read_png_rgb(path);
  if (!p) ADD_FAILURE() << "cannot read " << path.string();
  return p.value_or(Rgb{});
}

// The rectangle (x, y, cw, ch) of a picture scaled to ow x oh, each output pixel the
// mean of the source pixels whose centres fall inside it.
inline Rgb crop_scale(const Rgb& src, uint32_t x0, uint32_t y0, uint32_t cw, uint32_t ch, uint32_t ow, uint32_t oh) {
  Rgb out{ow, oh, std::vector<uint8_t>(size_t(ow) * oh * 3)};
  if (src.px.empty()) return out;
  for (uint32_t oy = 0; oy < oh; ++oy) {
    uint32_t sy0 = y0 + uint32_t(uint64_t(oy) * ch / oh), sy1 = y0 + uint32_t(uint64_t(oy + 1) * ch / oh);
    for (uint32_t ox = 0; ox < ow; ++ox) {
      uint32_t sx0 = x0 + uint32_t(uint64_t(ox) * cw / ow), sx1 = x0 + uint32_t(uint64_t(ox + 1) * cw / ow);
      uint32_t sum[3] = {0, 0, 0}, n = 0;
      for (uint32_t sy = sy0; sy < std::max(sy1, sy0 + 1); ++sy)
        for (uint32_t sx = sx0; sx < std::max(sx1, sx0 + 1); ++sx, ++n)
          for (int c = 0; c < 3; ++c) sum[c] += src.px[(size_t(sy) * src.w + sx) * 3 + c];
      for (int c = 0; c < 3; ++c) out.px[(size_t(oy) * ow + ox) * 3 + c] = uint8_t((sum[c] + n / 2) / n);
    }
  }
  return out;
}

// One test picture: a rectangle of a photograph brought to a model's input size.
struct Shot {
  std::string photo;
  uint32_t x, y, w, h;
};

// The person mask a built-in model gives for a picture of its input size.
inline std::vector<float> person_mask(bgeffect::net::Model& m, const Rgb& pic) {
  auto in = m.input();
  for (size_t i = 0; i < in.size(); ++i) in[i] = float(pic.px[i]) / 255.0f;
  auto out = m.run();
  return {out.begin(), out.end()};
}

inline bgeffect::net::Model builtin(bgeffect::net::ModelKind kind) {
  auto m = bgeffect::net::Model::parse(bgeffect::net::builtin_model_file(kind));
  EXPECT_TRUE(m) << m.error();
  return m ? std::move(*m) : bgeffect::net::Model{};
}

// Intersection over union of two masks thresholded at 0.5; 1 when both are empty.
template <class A, class B>
double iou(const A& a, const B& b) {
  size_t both = 0, any = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    bool x = a[i] >= 0.5f, y = b[i] >= 0.5f;
    both += x && y, any += x || y;
  }
  return any ? double(both) / double(any) : 1.0;
}

template <class A>
double coverage(const A& a) {
  size_t n = 0;
  for (auto v : a) n += v >= 0.5f;
  return a.empty() ? 0.0 : double(n) / double(a.size());
}

}  // namespace bgtest
