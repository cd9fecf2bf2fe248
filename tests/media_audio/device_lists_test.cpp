/*
 * Checks the device name lists against a fake audio layer that each test installs and fills by
 * hand.
 */
#include "media/audio/device_lists.hpp"

#include <gtest/gtest.h>

#include "platform/audio_fake.hpp"

using audiodev::Direction;

namespace {

// The destructor takes the fake out again however the test ends, so its devices don't reach the
// next test.
struct FakeLayerScope {
  std::shared_ptr<audiodev::FakeLayer> fake = std::make_shared<audiodev::FakeLayer>();
  FakeLayerScope() { audiodev::set_current(fake); }
  ~FakeLayerScope() { audiodev::set_current(nullptr); }
};

}  // namespace

TEST(DeviceLists, SortedByBytesOnceEachWhileRawListKeepsOrderAndDuplicates) {
  FakeLayerScope s;
  s.fake->add(Direction::Input, "m1", "b");
  s.fake->add(Direction::Input, "m2", "A");
  s.fake->add(Direction::Input, "m3", "a");
  s.fake->add(Direction::Input, "m4", "b");
  // Left out of both lists: six inputs give five raw names and four sorted ones.
  s.fake->add(Direction::Input, "m5", std::nullopt);  // name cannot be read
  s.fake->add(Direction::Input, "m6", "Z\xc3\xa4");
  s.fake->add(Direction::Output, "s1", "Speaker");
  s.fake->add(Direction::Output, "s2", "Speaker");
  // Bytes, not letters, set the order: Z (0x5A) comes before a (0x61), and the two b entries
  // become one.
  EXPECT_EQ(audio::input_device_names(), (std::vector<std::string>{"A", "Z\xc3\xa4", "a", "b"}));
  EXPECT_EQ(audio::output_device_names(), (std::vector<std::string>{"Speaker"}));
  auto [in, out] = audio::device_names();
  EXPECT_EQ(in, (std::vector<std::string>{"b", "A", "a", "b", "Z\xc3\xa4"}));
  EXPECT_EQ(out, (std::vector<std::string>{"Speaker", "Speaker"}));
}

TEST(DeviceLists, UnlistableDirectionIsEmptyAndTheOtherStillListed) {
  FakeLayerScope s;
  EXPECT_TRUE(audio::input_device_names().empty());
  EXPECT_EQ(audio::device_names(), (std::pair<std::vector<std::string>, std::vector<std::string>>{}));
  s.fake->add(Direction::Input, "m", "Mic");
  s.fake->add(Direction::Output, "s", "Out");
  // The microphone stays added; only the listing of inputs fails, which must read as empty and
  // leave the outputs alone.
  s.fake->fail_listing(Direction::Input, true);
  EXPECT_TRUE(audio::input_device_names().empty());
  auto [in, out] = audio::device_names();
  EXPECT_TRUE(in.empty());
  EXPECT_EQ(out, std::vector<std::string>{"Out"});
}
