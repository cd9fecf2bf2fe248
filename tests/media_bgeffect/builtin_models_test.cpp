#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "media/bgeffect/blob/person_models_blob.hpp"
#include "media/bgeffect/net_model.hpp"
#include "tests/media_bgeffect/person_photos.hpp"

namespace {

using namespace bgeffect::net;

TEST(BuiltInModels, StructureSizesAndBuffers) {
  struct Case {
    ModelKind kind;
    uint32_t h;
    uint64_t floats;
  } cases[] = {{ModelKind::General, 256, 5195320}, {ModelKind::Landscape, 144, 2923064}};
  for (const auto& c : cases) {
    auto file = builtin_model_file(c.kind);
    EXPECT_EQ(file.size(), 217084u);
    auto m = Model::parse(file);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->input_height, c.h);
    EXPECT_EQ(m->input_width, 256u);
    EXPECT_EQ(m->shapes.size(), 93u);
    EXPECT_EQ(m->ops.size(), 92u);
    EXPECT_EQ(m->output, 92u);
    EXPECT_EQ(m->buffer_floats(), c.floats);
    uint64_t weights = 0;
    std::map<OpKind, int> kinds;
    for (size_t i = 0; i < m->ops.size(); ++i) {
      EXPECT_EQ(m->ops[i].out, i + 1);
      weights += m->ops[i].weights.size();
      ++kinds[m->ops[i].kind];
    }
    EXPECT_EQ(weights, 106401u);
    EXPECT_EQ(kinds[OpKind::Conv], 43);
    EXPECT_EQ(kinds[OpKind::DepthwiseConv], 11);
    EXPECT_EQ(kinds[OpKind::TransposedConv], 1);
    EXPECT_EQ(kinds[OpKind::Add], 14);
    EXPECT_EQ(kinds[OpKind::Mul], 10);
    EXPECT_EQ(kinds[OpKind::GlobalAvgPool], 10);
    EXPECT_EQ(kinds[OpKind::Resize], 3);
    // The op table: the three upsampling stages and the mask at the end.
    for (uint32_t i : {58u, 69u, 80u}) {
      EXPECT_EQ(m->ops[i].kind, OpKind::Resize) << i;
      EXPECT_EQ(m->ops[i].scale_y, 2.0f) << i;
    }
    const Op& first = m->ops[0];
    EXPECT_EQ(first.kind, OpKind::Conv);
    EXPECT_EQ(first.act, Activation::HardSwish);
    EXPECT_EQ(first.stride, 2u);
    EXPECT_EQ(std::vector<uint32_t>({first.pad_top, first.pad_left, first.pad_bottom, first.pad_right}),
              std::vector<uint32_t>({0, 0, 1, 1}));
    const Op& dw5 = m->ops[16];
    EXPECT_EQ(dw5.kind, OpKind::DepthwiseConv);
    EXPECT_EQ(std::vector<uint32_t>({dw5.kh, dw5.stride, dw5.pad_top, dw5.pad_bottom}),
              std::vector<uint32_t>({5, 2, 1, 2}));
    // Gates multiply the skip tensor by the (1, 1, c) branch, the branch second.
    EXPECT_EQ(m->ops[64].kind, OpKind::Mul);
    EXPECT_EQ(m->ops[64].in, 15u);
    EXPECT_EQ(m->shapes[*m->ops[64].in2], (Shape{1, 1, 24}));
    const Op& last = m->ops[91];
    EXPECT_EQ(last.kind, OpKind::TransposedConv);
    EXPECT_EQ(last.act, Activation::Sigmoid);
    EXPECT_EQ(last.out_channels, 1u);
  }
}

// The built-in models find the person in photographs: the mask agrees with a
// hand-drawn one, and a picture without a person leaves the mask nearly empty.
// (A picture filled by one large object, a cup or a cat, is taken for a person by
// these networks, in their own runtime as well.)
TEST(BuiltInModels, FindThePersonInPhotographs) {
  using bgtest::Shot;
  struct Case {
    ModelKind kind;
    Shot shot;
    bool person;
  } cases[] = {
      // The astronaut above the helmet she holds, which the network counts as hers.
      {ModelKind::General, {"astronaut", 0, 0, 336, 336}, true},
      {ModelKind::General, {"camera", 0, 0, 512, 512}, true},
      {ModelKind::Landscape, {"astronaut", 0, 0, 512, 288}, true},
      {ModelKind::General, {"grass.png", 0, 0, 512, 512}, false},
      {ModelKind::General, {"gravel.png", 0, 0, 512, 512}, false},
      {ModelKind::General, {"brick.png", 0, 0, 512, 512}, false},
      {ModelKind::General, {"rocket.jpg", 0, 0, 427, 427}, false},
      {ModelKind::General, {"coins.png", 0, 0, 303, 303}, false},
      {ModelKind::Landscape, {"grass.png", 0, 0, 512, 288}, false},
      {ModelKind::Landscape, {"rocket.jpg", 0, 0, 640, 360}, false},
      {ModelKind::Landscape, {"hubble_deep_field.jpg", 0, 0, 1000, 562}, false},
  };
  auto general = bgtest::builtin(ModelKind::General), landscape = bgtest::builtin(ModelKind::Landscape);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shot.photo + (c.kind == ModelKind::General ? " general" : " landscape"));
    auto& m = c.kind == ModelKind::General ? general : landscape;
    auto pic = bgtest::crop_scale(bgtest::photo(c.shot.photo), c.shot.x, c.shot.y, c.shot.w, c.shot.h,
                                  m.input_width, m.input_height);
    auto mask = bgtest::person_mask(m, pic);
    if (c.person) {
      auto hand = bgtest::crop_scale(bgtest::hand_mask(c.shot.photo), c.shot.x, c.shot.y, c.shot.w, c.shot.h,
                                     m.input_width, m.input_height);
      std::vector<float> want(mask.size());
      for (size_t i = 0; i < want.size(); ++i) want[i] = float(hand.px[3 * i]) / 255.0f;
      EXPECT_GE(bgtest::iou(mask, want), 0.9);
      std::printf("%s: IoU %.3f\n", c.shot.photo.c_str(), bgtest::iou(mask, want));
    } else {
      EXPECT_LT(bgtest::coverage(mask), 0.05);
      std::printf("%s: coverage %.3f\n", c.shot.photo.c_str(), bgtest::coverage(mask));
    }
  }
}

}  // namespace
