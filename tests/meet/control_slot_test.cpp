/*
 * Checks that the slot hands over pushed items in order and just once, also while another thread
 * pushes, and that its viewport changes only for a usable size.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "meet/control_slot.hpp"

namespace {

TEST(ControlSlot, TakeEmptiesTheSlot) {
  meetctl::ControlSlot<std::string> s;
  s.push("a");
  s.push("b");
  EXPECT_EQ(s.take(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(s.take().empty());
  s.push("c");
  EXPECT_EQ(s.take(), std::vector<std::string>{"c"});
}

TEST(ControlSlot, ViewportWithoutAreaIsIgnored) {
  meetctl::ControlSlot<int> s;
  EXPECT_EQ(s.viewport(), (meetctl::Viewport{0, 0, 1920, 1080}));
  s.set_viewport(10, 10, 0, 500);
  s.set_viewport(10, 10, 500, -1);
  EXPECT_EQ(s.viewport(), (meetctl::Viewport{0, 0, 1920, 1080}));
  // A negative origin is accepted; only width and height decide.
  s.set_viewport(-1920, -20, 1280, 1024);
  EXPECT_EQ(s.viewport(), (meetctl::Viewport{-1920, -20, 1280, 1024}));
}

TEST(ControlSlot, ProducerAndTakerConcurrently) {
  meetctl::ControlSlot<int> s;
  std::jthread producer([&] {
    for (int i = 0; i < 10000; ++i) s.push(i);
  });
  std::vector<int> got;
  while (got.size() < 10000) {
    auto v = s.take();
    got.insert(got.end(), v.begin(), v.end());
    // The viewport is set while pushes may be running. The + 1 keeps the width above zero even
    // when nothing has been taken yet.
    s.set_viewport(0, 0, int(got.size()) + 1, 1);
  }
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(got[i], i);
}

}  // namespace
