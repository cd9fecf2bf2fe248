/*
 * Checks the icon bitmaps: the lookup by width rounds up to the next size on offer, from 16 up to
 * a ceiling of 64, and variants 0 to 2 exist with neighbours that differ, while other numbers give
 * nothing.
 */
#include "app/app_icon.hpp"

#include <gtest/gtest.h>

namespace {

TEST(AppIcon, SizeFollowsTheSmallIconWidth) {
  struct Case {
    int width, size;
  } cases[] = {{0, 16}, {16, 16}, {18, 20}, {24, 24}, {33, 40}, {48, 48}, {64, 64}, {96, 64}};
  for (auto& c : cases) {
    auto icon = main::app_icon_for_width(0, c.width);
    ASSERT_TRUE(icon) << c.width;
    EXPECT_EQ(icon->size, c.size) << c.width;
    EXPECT_EQ(icon->rgba.size(), size_t(c.size) * c.size * 4);
  }
}

TEST(AppIcon, VariantsDifferAndOthersGiveNothing) {
  auto a = main::app_icon(0), b = main::app_icon(1), c = main::app_icon(2);
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(a->rgba, b->rgba);
  EXPECT_NE(b->rgba, c->rgba);
  EXPECT_FALSE(main::app_icon(3));
  EXPECT_FALSE(main::app_icon(-1));
  // Corners are transparent, the centre is opaque.
  EXPECT_EQ(a->rgba[3], 0);
  // Byte offset of the centre pixel: row times width plus column, times four bytes per pixel;
  // adding 3 reaches its alpha.
  size_t mid = (size_t(a->size / 2) * a->size + a->size / 2) * 4;
  EXPECT_EQ(a->rgba[mid + 3], 255);
}

}  // namespace
