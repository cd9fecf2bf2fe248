// The keyboard hook's procedure and the pointer lock on synthetic events.
#include <gtest/gtest.h>

#include "viewer/kbhook.hpp"

namespace {

using namespace kbhook;
using namespace std::chrono_literals;

// Puts a manual clock into the hook state, so the time between key presses moves only when a test
// advances it.
struct Hook {
  KeyboardState s;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  base::Receiver<proto::Msg> out;
  Hook() {
    s.shared = app_core::make_host_state({});
    s.clock = clock;
    auto [tx, rx] = base::channel<proto::Msg>();
    s.shared->outgoing.set(tx);
    s.shared->loop_running.store(1);
    out = std::move(rx);
  }
  std::vector<proto::Msg> sent() {
    std::vector<proto::Msg> v;
    while (auto m = out.try_recv()) v.push_back(*m);
    return v;
  }
};

// Windows virtual-key codes; kCtrl and kAlt are the left-hand keys. In the key_event calls the
// code is followed by the extended-key flag, then down, then injected.
constexpr uint16_t kAlt = 164, kTab = 9, kCtrl = 162, kTwo = 50, kRightCtrl = 163, kRightAlt = 165;

TEST(KeyboardHook, UnderCaptureKeysGoToTheHost) {
  Hook h;
  EXPECT_EQ(key_event(h.s, kTab, false, true, false), Verdict::PassOn);  // no capture: local
  EXPECT_EQ(key_event(h.s, kTab, false, false, false), Verdict::PassOn);
  h.s.capture = true;
  EXPECT_EQ(key_event(h.s, kAlt, false, true, false), Verdict::Swallow);
  EXPECT_EQ(key_event(h.s, kTab, false, true, false), Verdict::Swallow);
  EXPECT_EQ(key_event(h.s, kTab, false, false, false), Verdict::Swallow);
  EXPECT_EQ(key_event(h.s, kAlt, false, false, false), Verdict::Swallow);
  EXPECT_EQ(key_event(h.s, kTab, false, true, true), Verdict::PassOn);  // injected: not ours
  EXPECT_EQ(h.sent(), (std::vector<proto::Msg>{proto::KeyVk{kAlt, false, true}, proto::KeyVk{kTab, false, true},
                                               proto::KeyVk{kTab, false, false}, proto::KeyVk{kAlt, false, false}}));
}

// The route is fixed at the press. If key 65 went down locally and its release went to the host,
// the local program would be left with a key held down.
TEST(KeyboardHook, LocalKeysAndReleasesGoWhereThePressWent) {
  Hook h;
  h.s.capture = true;
  h.s.local_keys = true;
  EXPECT_EQ(key_event(h.s, 65, false, true, false), Verdict::PassOn);
  h.s.local_keys = false;
  EXPECT_EQ(key_event(h.s, 65, false, false, false), Verdict::PassOn);  // the release stays local
  // Pressed before the capture, released under it: the release goes to the host.
  EXPECT_EQ(key_event(h.s, 66, false, false, false), Verdict::Swallow);
  EXPECT_EQ(h.sent(), (std::vector<proto::Msg>{proto::KeyVk{66, false, false}}));
}

TEST(KeyboardHook, ViewShortcutsStayLocalExceptWithAltGr) {
  Hook h;
  h.s.capture = true;
  h.s.view_keys = true;
  // The modifiers go down before the shortcut is known, so the host does get them.
  for (uint16_t vk : {kCtrl, kAlt}) key_event(h.s, vk, false, true, false);
  // Press, repeat and release of the 2 are all swallowed, yet they yield one view command and no
  // message to the host.
  EXPECT_EQ(key_event(h.s, kTwo, false, true, false), Verdict::Swallow);
  EXPECT_EQ(key_event(h.s, kTwo, false, true, false), Verdict::Swallow);  // repeat
  EXPECT_EQ(key_event(h.s, kTwo, false, false, false), Verdict::Swallow);
  EXPECT_EQ(take_view_commands(h.s), (std::vector<uint8_t>{2}));
  EXPECT_EQ(h.sent(), (std::vector<proto::Msg>{proto::KeyVk{kCtrl, false, true}, proto::KeyVk{kAlt, false, true}}));
  // Left Ctrl is still down here. With right Alt added the combination is AltGr, which types
  // characters, so the 2 must not count as a view shortcut.
  key_event(h.s, kAlt, false, false, false);
  key_event(h.s, kRightAlt, true, true, false);  // Ctrl + AltGr
  key_event(h.s, kTwo, false, true, false);
  EXPECT_TRUE(take_view_commands(h.s).empty());
}

TEST(KeyboardHook, RightCtrlReleasesAndThreeTimesEndsTheSession) {
  Hook h;
  std::vector<uint8_t> requests;
  for (int i = 0; i < 3; ++i) {
    // Only the first press happens under capture; the later ones must be counted without it.
    h.s.capture = i == 0;
    key_event(h.s, kRightCtrl, true, true, false);
    key_event(h.s, kRightCtrl, true, false, false);
    // Reading with exchange clears the request, so each round sees only what its own press asked
    // for.
    requests.push_back(h.s.shared->right_ctrl.exchange(0));
    h.clock->advance(400ms);
  }
  // The presses fall at 0, 400 and 800 ms: the first two ask for 1, the third makes it 2.
  EXPECT_EQ(requests, (std::vector<uint8_t>{1, 1, 2}));
  // The clock stood at 1200 ms and now goes to 3200 ms, so this press starts a new count and asks
  // for 1 again.
  h.clock->advance(2s);
  key_event(h.s, kRightCtrl, true, true, false);
  EXPECT_EQ(h.s.shared->right_ctrl.load(), 1);
  // Right Ctrl never reaches the host; the capture's end sends one Special 6.
  EXPECT_EQ(h.sent(), (std::vector<proto::Msg>{proto::Special{6}}));
  EXPECT_FALSE(h.s.capture.load());
  // The capture has already ended, so ending it again must not send a second Special.
  set_capture(h.s, false);
  EXPECT_TRUE(h.sent().empty());
}

TEST(KeyboardHook, PointerLockCentresFirstThenSendsDeltas) {
  Hook h;
  h.s.capture = true;
  h.s.pointer_lock = true;
  h.s.lock_x = 640;
  h.s.lock_y = 400;
  std::pair<int32_t, int32_t> pointer{100, 100};
  std::vector<std::pair<int32_t, int32_t>> warps;
  auto cursor = [&]() -> std::optional<std::pair<int32_t, int32_t>> { return pointer; };
  auto warp = [&](int32_t x, int32_t y) {
    warps.push_back({x, y});
    pointer = {x, y};
  };
  // The first round only moves the pointer from (100, 100) to the centre. Sending that way as a
  // delta would make the host's pointer jump by (540, 300).
  pointer_round(h.s, cursor, warp);
  EXPECT_TRUE(h.sent().empty());
  pointer.first += 5;
  // The pointer is at 645, the centre at 640: a delta of 5 is sent and the pointer is put back.
  // The next round finds it centred and does not warp, hence two warps in all.
  pointer_round(h.s, cursor, warp);
  pointer_round(h.s, cursor, warp);  // at the centre: nothing
  EXPECT_EQ(h.sent(), (std::vector<proto::Msg>{proto::MouseDelta{5, 0}}));
  EXPECT_EQ(warps.size(), 2u);
  EXPECT_EQ(pointer, (std::pair<int32_t, int32_t>{640, 400}));
}

}  // namespace
