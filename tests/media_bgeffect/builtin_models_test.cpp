#include <gtest/gtest.h>

#include <map>

#include "media/bgeffect/builtin_models.hpp"
#include "media/bgeffect/net_model.hpp"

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
    // Seeded weights still give a mask of finite values in 0..1.
    std::fill(m->input().begin(), m->input().end(), 0.5f);
    for (float v : m->run()) ASSERT_TRUE(v >= 0.0f && v <= 1.0f);
  }
}

}  // namespace
