/*
 * Checks how viewer messages become input on the host, using a fake backend that writes down each
 * action as a short text such as "vk 65 down". A message goes through inject_input together with
 * the session's injector, clipboard and screen rectangle, and the tests compare the recorded texts
 * in order. The injector remembers held keys and buttons between messages, so what a release does
 * depends on the presses before it. Characters and special keys are typed as complete taps and
 * leave nothing held.
 */
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "host/input_injector.hpp"

namespace hosttest {
namespace {

using Events = std::vector<std::string>;

// The members depend on their order: the injector is built from input and tw, the clipboard sync
// from clip_access, and destruction runs the other way round.
class InjectorTest : public ::testing::Test {
 protected:
  FakeInput input;
  TestWatch tw;
  std::unique_ptr<InputInjector> inj = begin_pointer_session(input, tw.watch);
  FakeClipboard clip_access;
  ClipboardSync clip = make_clipboard_sync(&clip_access, tw.clock->now());
  ScreenRect rect{0, 0, 1920, 1080};

  // Injects with the clipboard allowed and returns the status text, if the message has one.
  std::optional<std::string> send(const proto::Msg& m) { return inject_input(*inj, clip, m, rect, true); }
  // Empties the record as it reads it, so each check sees only what happened since the last one.
  Events take() {
    Events e;
    e.swap(input.events);
    return e;
  }
};

TEST(TargetPixel, MapsFractionsOntoTheMonitor) {
  // Positions run from 0 to 10000 across the monitor, and 10000 means its last pixel: with x -1920
  // and width 1920 that is -1920 + 1919 = -1. 0 would already lie on the next monitor.
  struct Case {
    int32_t x, y;
    ScreenRect r;
    Point want;
  } cases[] = {
      {0, 0, {-1920, 0, 1920, 1080}, {-1920, 0}},
      {10000, 10000, {-1920, 0, 1920, 1080}, {-1, 1079}},
      {20000, 99999, {-1920, 0, 1920, 1080}, {-1, 1079}},  // above 10000 acts as 10000
      {-5, INT32_MIN, {0, 0, 1920, 1080}, {0, 0}},           // negative acts as 0
      {5000, 5000, {0, 0, 1920, 1080}, {960, 540}},
      {7777, 10000, {100, 50, 0, 0}, {100, 50}},             // width 0: always the origin
      {INT32_MAX, INT32_MAX, {INT32_MAX - 10, 0, UINT32_MAX, 1}, {INT32_MAX, 0}},  // no overflow
  };
  for (const auto& c : cases) {
    EXPECT_EQ(target_pixel(c.x, c.y, c.r), c.want) << c.x << "," << c.y;
  }
}

TEST_F(InjectorTest, MoveCorrectsAPointerLeftElsewhereAndLogsFiveTimes) {
  LogCapture log;
  // The fake keeps reporting 3,3, so each of the six moves finds the pointer astray. All six are
  // corrected by a warp, but the log stops after five.
  input.cursor_override = Point{3, 3};
  for (int i = 0; i < 6; ++i) send(proto::MouseMove{0, 0});
  EXPECT_EQ(log.count("- corrected"), 5);
  int warps = 0;
  for (const auto& e : take()) warps += e == "warp 0,0";
  EXPECT_EQ(warps, 6);
  auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "input: pointer at 3,3 instead of 0,0 (screen ScreenRect { x: 0, y: 0, w: 1920, h: 1080 }, "
                      "virtual 0,0 1920x1080) - corrected"),
            lines.end());
}

TEST_F(InjectorTest, ButtonsReleaseOnlyWhatWasPressed) {
  send(proto::MouseButton{1, false});
  EXPECT_EQ(take(), Events{});
  send(proto::MouseButton{7, true});  // unknown codes act as left
  // This press arrives while the left button is already held and is still passed on. It is
  // remembered once, so the first release clears it and the second sends nothing.
  send(proto::MouseButton{0, true});
  send(proto::MouseButton{0, false});
  send(proto::MouseButton{0, false});
  EXPECT_EQ(take(), (Events{"btn 0 down", "btn 0 down", "btn 0 up"}));
  EXPECT_TRUE(inj->held_buttons.empty());
}

TEST_F(InjectorTest, WheelAndDeltas) {
  // Zero movement produces no event at all, for the wheel and for the pointer.
  send(proto::Wheel{-3});
  send(proto::Wheel{0});
  send(proto::MouseDelta{0, 0});
  send(proto::MouseDelta{-5, 7});
  EXPECT_EQ(take(), (Events{"wheel -3", "rel -5,7"}));
}

// Repeated presses are passed on but remembered once, so one release is enough; a release without
// a press is dropped.
TEST_F(InjectorTest, KeyVkTracksPressesAndDropsUnmatchedReleases) {
  send(proto::KeyVk{65, false, true});
  send(proto::KeyVk{65, false, true});  // auto-repeat
  send(proto::KeyVk{65, false, false});
  send(proto::KeyVk{66, false, false});  // never pressed
  EXPECT_EQ(take(), (Events{"vk 65 down", "vk 65 down", "vk 65 up"}));
  EXPECT_TRUE(inj->held_keys.empty());
  // The release uses the extended flag of the press.
  send(proto::KeyVk{17, true, true});
  send(proto::KeyVk{17, false, false});
  EXPECT_EQ(take(), (Events{"vk 17e down", "vk 17e up"}));
}

// A key that was never sent must not be remembered either, or a later release-all would let go of
// something never pressed.
TEST_F(InjectorTest, UnknownVirtualKeysAreNeitherSentNorRemembered) {
  for (uint16_t vk : {0, 1, 0x0A, 0xFF, 0xFFFF}) {
    send(proto::KeyVk{vk, false, true});
  }
  EXPECT_EQ(take(), Events{});
  EXPECT_TRUE(inj->held_keys.empty());
}

// Codes 30 to 41 map onto 112 to 123, so 42 is the first one past F12. A code without a key gives
// no value instead of an empty list.
TEST_F(InjectorTest, NamedKeys) {
  send(proto::Key{5, true, true});   // Left, extended
  send(proto::Key{30, true, true});  // F1
  send(proto::Key{41, true, true});  // F12
  send(proto::Key{16, true, true});  // no key
  send(proto::Key{42, true, true});  // no key
  send(proto::Key{0, true, true});   // no key
  EXPECT_EQ(take(), (Events{"vk 37e down", "vk 112 down", "vk 123 down"}));
  ASSERT_FALSE(inject_named_key(*inj, proto::Key{19, true, true}).has_value());
}

// Shift is added only where the layout needs it and Caps Lock does not already supply it.
// Modifiers go down before the key and come up in reverse order.
TEST_F(InjectorTest, CharactersThroughTheLayoutWithShiftAndCapsLock) {
  input.layout['A'] = LayoutKey{65, true};
  input.layout['@'] = LayoutKey{81, false, true, true};  // AltGr+Q, as Ctrl+Alt
  input.layout['1'] = LayoutKey{49, false};
  send(proto::Key{'A', false, true});
  EXPECT_EQ(take(), (Events{"vk 16 down", "vk 65 down", "vk 65 up", "vk 16 up"}));
  input.caps = true;
  send(proto::Key{'A', false, true});
  EXPECT_EQ(take(), (Events{"vk 65 down", "vk 65 up"}));
  send(proto::Key{'1', false, true});  // Caps Lock leaves digits alone
  EXPECT_EQ(take(), (Events{"vk 49 down", "vk 49 up"}));
  input.caps = false;
  send(proto::Key{'@', false, true});
  EXPECT_EQ(take(), (Events{"vk 17 down", "vk 18 down", "vk 81 down", "vk 81 up", "vk 18 up", "vk 17 up"}));
  EXPECT_TRUE(inj->held_keys.empty());
}

// A character the layout lacks is handed on as one whole code point, even beyond 16 bits.
TEST_F(InjectorTest, CharactersOutsideTheLayoutGoAsUnicode) {
  send(proto::Key{0x1F600, false, true});
  send(proto::Key{0xE9, false, true});
  EXPECT_EQ(take(), (Events{"char 1F600 down", "char 1F600 up", "char E9 down", "char E9 up"}));
}

// Two results are kept apart: no value for something that is no typeable character, such as half a
// surrogate pair, and an empty list for a release, since the press already typed the whole
// character.
TEST_F(InjectorTest, InvalidCharactersAndReleasesSendNothing) {
  for (uint32_t cp : {0xD800u, 0xDFFFu, 0x110000u, 0xFFFFFFFFu, 0x07u, 0x9Bu}) {
    EXPECT_FALSE(inject_named_key(*inj, proto::Key{cp, false, true}).has_value()) << cp;
  }
  auto up = inject_named_key(*inj, proto::Key{'a', false, false});
  ASSERT_TRUE(up.has_value());
  EXPECT_TRUE(up->empty());
  send(proto::Key{0xD83D, false, true});
  EXPECT_EQ(take(), Events{});
}

// The status text comes back even when no key is sent, as for the refused code 1 and for unknown
// codes.
TEST_F(InjectorTest, SpecialKeysAndTheirTexts) {
  struct Case {
    uint8_t code;
    std::string text;
    Events events;
  } cases[] = {
      {1, "Ctrl+Alt+Entf nicht erlaubt (Host muss als Dienst laufen)", {}},
      {2, "Task-Manager", {"vk 17 down", "vk 16 down", "vk 27 down", "vk 27 up", "vk 16 up", "vk 17 up"}},
      {3, "Windows-Taste", {"vk 91e down", "vk 91e up"}},
      {4, "Alt+Tab", {"vk 18 down", "vk 9 down", "vk 9 up", "vk 18 up"}},
      {5, "Gesperrt", {"vk 91e down", "vk 76 down", "vk 76 up", "vk 91e up"}},
      {6, "Eingaben freigegeben", {}},
      {9, "unbekannt", {}},
      {0, "unbekannt", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(send(proto::Special{c.code}), c.text);
    EXPECT_EQ(take(), c.events) << int(c.code);
  }
}

// The presses are taken out of the record first, so only the releases are compared. The second
// call sends nothing because the first one emptied both lists.
TEST_F(InjectorTest, ReleaseAllLetsGoOfKeysLastFirstThenButtons) {
  send(proto::KeyVk{17, false, true});
  send(proto::KeyVk{16, false, true});
  send(proto::MouseButton{0, true});
  take();
  EXPECT_EQ(send(proto::Special{6}), "Eingaben freigegeben");
  EXPECT_EQ(take(), (Events{"vk 16 up", "vk 17 up", "btn 0 up"}));
  EXPECT_TRUE(inj->held_keys.empty());
  EXPECT_TRUE(inj->held_buttons.empty());
  release_held_keys(*inj);
  EXPECT_EQ(take(), Events{});
}

TEST_F(InjectorTest, ClipboardMessagesOnlyWhenAllowed) {
  // The last argument is the permission; without it the text is dropped before it reaches the
  // clipboard.
  inject_input(*inj, clip, proto::Clipboard{"nope"}, rect, false);
  EXPECT_TRUE(clip_access.written.empty());
  send(proto::Clipboard{"yes"});
  EXPECT_EQ(clip_access.written, std::vector<std::string>{"yes"});
}

// Messages that are not input give no status text, so the caller can tell them from special keys.
TEST_F(InjectorTest, OtherMessagesAreIgnored) {
  EXPECT_EQ(send(proto::Ping{1}), std::nullopt);
  EXPECT_EQ(send(proto::SetResolution{1, 1}), std::nullopt);
  EXPECT_EQ(take(), Events{});
}

}  // namespace
}  // namespace hosttest
