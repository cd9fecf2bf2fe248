/*
 * Checks that context is put in front of an error's text and that a good Result passes through
 * unchanged.
 */
#include "base/result.hpp"

#include <gtest/gtest.h>

namespace {

Result<int> parse(bool good) {
  if (!good) return base::fail("bad digit");
  return 7;
}

TEST(Error, PrintsContextChainOutermostFirst) {
  // The inner call adds its words first, so the outermost context ends up leftmost.
  auto r = base::context(base::context(parse(false), "reading port"), "loading config");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "loading config: reading port: bad digit");
  EXPECT_EQ(Error("alone").text(), "alone");
}

TEST(Error, ContextLeavesValueAlone) {
  auto r = base::context(parse(true), "x");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
}

}  // namespace
