/*
 * Checks the listing, changing and restoring of display modes on a fake display that keeps its
 * monitors in memory. Changes go through set_resolution, which notes the earlier mode in a
 * PriorModes object; restore_display_mode later takes it from there. The fake writes down the
 * changes it is asked for and updates the current mode on success, so a test can compare both the
 * calls and the result.
 */
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "host/display_modes.hpp"

namespace hosttest {
namespace {

class FakeDisplay final : public DisplayAccess {
 public:
  std::vector<platform::AttachedOutput> outputs;
  std::vector<std::string> applied;
  int refuse_code = 0;

  Result<std::vector<platform::AttachedOutput>> attached() override { return outputs; }
  std::expected<void, platform::ModeChangeError> apply(size_t index, uint32_t w, uint32_t h) override {
    // Recorded before the refusal is decided, so refused attempts show up in applied too.
    applied.push_back(std::to_string(index) + ":" + std::to_string(w) + "x" + std::to_string(h));
    if (refuse_code) return std::unexpected(platform::ModeChangeError{refuse_code, "no"});
    outputs[index].current = {w, h};
    return {};
  }
};

FakeDisplay two_monitors() {
  FakeDisplay d;
  d.outputs = {{"DP-1", {1920, 1080}, {{1920, 1080}, {1920, 1080}, {640, 480}, {800, 600}, {1280, 720}, {2560, 1440}}},
               {"HDMI-1", {1024, 768}, {{1024, 768}}}};
  return d;
}

TEST(DisplayModes, ListsEachSizeOnceLargestFirstFrom800Up) {
  auto d = two_monitors();
  EXPECT_EQ(display_modes(d, 0),
            (std::vector<DisplayMode>{{2560, 1440}, {1920, 1080}, {1280, 720}, {800, 600}}));
  EXPECT_TRUE(display_modes(d, 2).empty());
}

TEST(DisplayModes, AtMost24AndHugeModesDoNotWrap) {
  FakeDisplay d;
  platform::AttachedOutput o{"X", {1000, 1000}, {}};
  // Widths 1000 to 1039 plus the huge mode make 41 entries. The 24 kept are the huge one and the
  // 23 widths from 1039 down to 1017.
  for (uint32_t i = 0; i < 40; ++i) o.modes.push_back({1000 + i, 1000});
  o.modes.push_back({65536, 65536});  // 2^32 pixels: wraps to 0 in 32 bits
  d.outputs = {o};
  auto list = display_modes(d, 0);
  ASSERT_EQ(list.size(), 24u);
  EXPECT_EQ(list.front(), (DisplayMode{65536, 65536}));
  EXPECT_EQ(list.back(), (DisplayMode{1017, 1000}));
}

TEST(DisplayModes, AMissingMonitorIsNamedInTheError) {
  auto d = two_monitors();
  // Indexes start at 0 but the message counts from 1. The temporary PriorModes lives until the end
  // of this full expression, long enough for the call.
  auto r = set_resolution(d, *std::make_unique<PriorModes>(), 2, 800, 600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Monitor 3 nicht gefunden (2 angeschlossen)");
  EXPECT_EQ(display_device_name(d, 1).value(), "HDMI-1");
}

TEST(DisplayModes, TheCurrentModeRecordsNothing) {
  auto d = two_monitors();
  PriorModes prior;
  ASSERT_TRUE(set_resolution(d, prior, 0, 1920, 1080));
  EXPECT_TRUE(d.applied.empty());
  EXPECT_FALSE(prior.peek(0));
  ASSERT_TRUE(restore_display_mode(d, prior, 0));
  EXPECT_TRUE(d.applied.empty());
}

TEST(DisplayModes, TwoChangesRestoreTheModeFromBeforeTheFirst) {
  auto d = two_monitors();
  PriorModes prior;
  LogCapture log;
  ASSERT_TRUE(set_resolution(d, prior, 0, 1280, 720));
  // The second change must not overwrite the record, or the restore would end at 1280x720.
  ASSERT_TRUE(set_resolution(d, prior, 0, 800, 600));
  EXPECT_EQ(log.count("Aufloesung auf 800x600 gestellt"), 1);
  ASSERT_TRUE(restore_display_mode(d, prior, 0));
  EXPECT_EQ(d.applied, (std::vector<std::string>{"0:1280x720", "0:800x600", "0:1920x1080"}));
  EXPECT_FALSE(prior.peek(0));
}

TEST(DisplayModes, ARefusalIsReportedAndTheEarlierModeStaysRecorded) {
  auto d = two_monitors();
  d.refuse_code = -2;
  PriorModes prior;
  // The width does not fit a signed 32-bit number, so the error text also shows that it is printed
  // unsigned. The earlier mode is recorded although the change fails.
  auto r = set_resolution(d, prior, 1, 4000000000u, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Windows lehnt 4000000000x0 ab (Code -2)");
  EXPECT_EQ(prior.peek(1), (DisplayMode{1024, 768}));
}

TEST(DisplayModes, AnUnreadableCurrentMode) {
  auto d = two_monitors();
  // A size of 0x0 counts as unreadable and stops the change.
  d.outputs[0].current = {0, 0};
  auto r = set_resolution(d, *std::make_unique<PriorModes>(), 0, 800, 600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "aktuelle Aufloesung unlesbar");
}

}  // namespace
}  // namespace hosttest
