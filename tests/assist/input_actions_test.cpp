// The mouse, keyboard and waiting actions: the exact messages and waits of each,
// with the mapping of picture pixels to the session's 0..10000 positions.
#include "assist/input_actions.hpp"

#include <gtest/gtest.h>

#include "tests/assist/run_rig.hpp"

namespace {

using namespace runrig;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// Button 0 is what a click uses when it names none; "right" gives 1 and "middle" 2.
proto::Msg down(uint8_t b) { return proto::MouseButton{b, true}; }
proto::Msg up(uint8_t b) { return proto::MouseButton{b, false}; }
proto::Msg mv(int32_t x, int32_t y) { return proto::MouseMove{x, y}; }
// When named is false the code is the character itself, as 0xE4 for "ä"; when true it is a key
// number, of which the cases use 2 for Enter and 3 for Tab.
proto::Msg key(uint32_t code, bool named, bool d) { return proto::Key{code, named, d}; }
proto::Msg vk(uint16_t v, bool ext, bool d) { return proto::KeyVk{v, ext, d}; }

// Only the size is filled in, as the mapping of positions needs nothing else from the picture.
void set_picture(Rig& r, uint32_t w, uint32_t h) {
  app_core::Picture p;
  p.width = w;
  p.height = h;
  r.shared->picture.set(std::move(p));
}

// A position is the middle of its pixel, cut to a whole number: x 639 of 1280 gives 639.5 * 10000
// / 1280 = 4996, and y 0 of 720 gives 6. Wider pictures count as scaled to 1280, so 1920 x 1080 is
// measured as 1280 x 720. Results are held within 0 to 10000, and a coordinate that is missing or
// not a number counts as 0.
TEST(InputActions, MessagesAndWaitsOfEachAction) {
  struct Case {
    std::string name, type, action;
    std::optional<std::pair<uint32_t, uint32_t>> picture;  // none: empty slot
    // Messages and waits in one list, so the order between them is checked too. Scrolling falls
    // back to -3 when lines is missing, fractional or beyond signed 64 bits; 4294967297 is 2^32 +
    // 1 and keeps only its low 32 bits, 1.
    std::vector<Event> want;
    std::string result;
  } cases[] = {
      {"click at 639 of 1280", "click", R"({"x":639,"y":0})", std::pair{1280u, 720u},
       {mv(4996, 6), ms(60), down(0), ms(40), up(0), ms(70), ms(900)}, "clicked"},
      {"a 1920 wide picture maps against 1280", "click", R"({"x":639.0,"y":359})", std::pair{1920u, 1080u},
       {mv(4996, 4993), ms(60), down(0), ms(40), up(0), ms(70), ms(900)}, "clicked"},
      {"double right click", "click", R"({"x":0,"y":0,"button":"right","double":true})", std::pair{100u, 100u},
       {mv(50, 50), ms(60), down(1), ms(40), up(1), ms(70), down(1), ms(40), up(1), ms(70), ms(900)}, "clicked"},
      {"middle, double not true", "click", R"({"button":"middle","double":"yes"})", std::pair{100u, 100u},
       {mv(50, 50), ms(60), down(2), ms(40), up(2), ms(70), ms(900)}, "clicked"},
      {"move clamps both ends", "move", R"({"x":-5,"y":5000})", std::pair{1280u, 720u}, {mv(0, 10000), ms(900)},
       "moved"},
      {"empty slot maps against 1 x 1", "move", R"({"x":1,"y":"3"})", std::nullopt, {mv(10000, 5000), ms(900)},
       "moved"},
      {"drag in ten steps", "drag", R"({"x":0,"y":0,"x2":1,"y2":0})", std::nullopt,
       {mv(5000, 5000), ms(60), down(0), mv(5500, 5000), ms(30), mv(6000, 5000), ms(30), mv(6500, 5000), ms(30),
        mv(7000, 5000), ms(30), mv(7500, 5000), ms(30), mv(8000, 5000), ms(30), mv(8500, 5000), ms(30),
        mv(9000, 5000), ms(30), mv(9500, 5000), ms(30), mv(10000, 5000), ms(30), up(0), ms(900)},
       "dragged"},
      {"scroll without lines", "scroll", R"({"x":0,"y":0})", std::nullopt,
       {mv(5000, 5000), proto::Wheel{-3}, ms(900)}, "scrolled"},
      {"scroll 5", "scroll", R"({"lines":5})", std::nullopt, {mv(5000, 5000), proto::Wheel{5}, ms(900)}, "scrolled"},
      {"scroll -7", "scroll", R"({"lines":-7})", std::nullopt, {mv(5000, 5000), proto::Wheel{-7}, ms(900)},
       "scrolled"},
      {"scroll fractional", "scroll", R"({"lines":2.5})", std::nullopt, {mv(5000, 5000), proto::Wheel{-3}, ms(900)},
       "scrolled"},
      {"scroll cut to 32 bits", "scroll", R"({"lines":4294967297})", std::nullopt,
       {mv(5000, 5000), proto::Wheel{1}, ms(900)}, "scrolled"},
      {"scroll above 64-bit signed", "scroll", R"({"lines":9223372036854775808})", std::nullopt,
       {mv(5000, 5000), proto::Wheel{-3}, ms(900)}, "scrolled"},
      {"type: CR gives nothing, LF Enter, tab Tab", "type", "{\"text\":\"a\\r\\nb\\tä\"}", std::nullopt,
       {key('a', false, true), ms(8), key('a', false, false), ms(8), key(2, true, true), ms(8), key(2, true, false),
        ms(8), key('b', false, true), ms(8), key('b', false, false), ms(8), key(3, true, true), ms(8),
        key(3, true, false), ms(8), key(0xE4, false, true), ms(8), key(0xE4, false, false), ms(8), ms(900)},
       "typed"},
      {"type without text", "type", R"({"text":7})", std::nullopt, {ms(900)}, "typed"},
      {"key: press in order, release reversed", "key", R"({"keys":"Ctrl + Shift+ESC"})", std::nullopt,
       {vk(0x11, false, true), ms(30), vk(0x10, false, true), ms(30), vk(0x1B, false, true), ms(30),
        vk(0x1B, false, false), ms(30), vk(0x10, false, false), ms(30), vk(0x11, false, false), ms(30), ms(900)},
       "pressed"},
      {"key: an empty part is skipped", "key", R"({"keys":"ctrl+"})", std::nullopt,
       {vk(0x11, false, true), ms(30), vk(0x11, false, false), ms(30), ms(900)}, "pressed"},
      {"key: five keys", "key", R"({"keys":"ctrl+alt+shift+win+r"})", std::nullopt, {},
       "unknown key combination: ctrl+alt+shift+win+r"},
      {"key: an unknown name", "key", R"({"keys":"Ctrl+Bogus"})", std::nullopt, {},
       "unknown key combination: Ctrl+Bogus"},
      {"key: nothing left", "key", R"({"keys":" + "})", std::nullopt, {}, "unknown key combination:  + "},
      {"key: missing", "key", R"({})", std::nullopt, {}, "unknown key combination: "},
  };
  for (const auto& c : cases) {
    Rig r;
    if (c.picture) set_picture(r, c.picture->first, c.picture->second);
    EXPECT_EQ(assist::input_action(*r.a, c.type, c.action), c.result) << c.name;
    // Collects what is still queued before comparing, so that a message sent after the last wait
    // counts, and a refused key combination is shown to have sent nothing.
    r.drain();
    EXPECT_EQ(r.events, c.want) << c.name;
  }
}

// Whole seconds are held between 1 and 10, so 0 waits 1 s and 30 waits 10 s, as does the largest
// unsigned 64-bit value. Fractions, negative numbers and a missing value give 2 s.
TEST(InputActions, WaitSecondsAndItsEarlyEnd) {
  struct Case {
    std::string action;
    std::chrono::milliseconds waited;
  } cases[] = {{R"({"seconds":0})", 1s}, {R"({"seconds":3})", 3s}, {R"({"seconds":30})", 10s},
               {R"({"seconds":2.5})", 2s}, {R"({"seconds":-1})", 2s}, {R"({})", 2s},
               {R"({"seconds":18446744073709551615})", 10s}};
  for (const auto& c : cases) {
    Rig r;
    auto start = r.now;
    EXPECT_EQ(assist::input_action(*r.a, "wait", c.action), "waited");
    EXPECT_EQ(r.now - start, c.waited) << c.action;
    // The wait is made of 100 ms slices, which bounds how late a stop or the session's end is
    // noticed.
    for (auto& e : r.events) EXPECT_EQ(std::get<std::chrono::milliseconds>(e), 100ms);
  }
  // The stop flag and the session's end cut the wait short; the result stays "waited".
  for (bool by_stop : {true, false}) {
    Rig r;
    auto start = r.now;
    r.on_sleep = [&] {
      // Fires at the end of the fifth slice, and the exact 500 ms expected below means that no
      // further slice may begin.
      if (r.now - start >= 500ms) by_stop ? r.a->stop_flag.store(true) : r.shared->live.store(0);
    };
    EXPECT_EQ(assist::input_action(*r.a, "wait", R"({"seconds":10})"), "waited");
    EXPECT_EQ(r.now - start, 500ms) << by_stop;
  }
}

TEST(InputActions, StopDuringTypingEndsBeforeTheNextMessage) {
  Rig r;
  int sleeps = 0;
  r.on_sleep = [&] {
    // Typing sleeps after every press and release, so the third sleep follows the press of "b":
    // its release is not sent, and "c" is never reached.
    if (++sleeps == 3) r.a->stop();
  };
  EXPECT_EQ(assist::input_action(*r.a, "type", R"({"text":"abcdef"})"), "stopped");
  EXPECT_EQ(r.msgs(), (std::vector<proto::Msg>{key('a', false, true), key('a', false, false), key('b', false, true)}));
  EXPECT_EQ(sleeps, 3);  // no settling wait after a stop
}

TEST(InputActions, TypingStopsAtFourThousandCharacters) {
  Rig r;
  // With the three characters added next the text has 4002, two over the limit.
  std::string text(3999, 'x');
  text += "\ryz";  // the carriage return is the 4000th character; y and z are cut
  json j = {{"text", text}};
  EXPECT_EQ(assist::input_action(*r.a, "type", j.dump()), "typed");
  auto m = r.msgs();
  // The carriage return uses up a place but sends nothing, which leaves 3999 presses and as many
  // releases.
  ASSERT_EQ(m.size(), 3999u * 2);
  EXPECT_EQ(m.back(), key('x', false, false));
}

}  // namespace
