// The controller's mapping of window input to control events.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "meet/control/fern.hpp"

namespace {

using namespace meetfern;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string dump(const std::vector<json>& v) {
  std::string s;
  for (const auto& j : v) s += j.dump() + "\n";
  return s;
}

// Short forms: "kv162+" KeyVk down, "kv46e-" extended up, "mb0+", "mm5000,5000", "wh1", "sp6", "k97+".
std::string brief(const std::vector<json>& v) {
  std::string s;
  for (const auto& j : v) {
    const std::string t = j["t"];
    if (!s.empty()) s += " ";
    if (t == "KeyVk") {
      s += "kv" + std::to_string(j["vk"].get<int>()) + (j["ext"].get<bool>() ? "e" : "") + (j["down"].get<bool>() ? "+" : "-");
    } else if (t == "MouseButton") {
      s += "mb" + std::to_string(j["button"].get<int>()) + (j["down"].get<bool>() ? "+" : "-");
    } else if (t == "MouseMove") {
      s += "mm" + std::to_string(j["x"].get<int>()) + "," + std::to_string(j["y"].get<int>());
    } else if (t == "Wheel") {
      s += "wh" + std::to_string(j["lines"].get<int>());
    } else if (t == "Special") {
      s += "sp" + std::to_string(j["code"].get<int>());
    } else if (t == "Key") {
      s += "k" + std::to_string(j["code"].get<int>()) + (j["down"].get<bool>() ? "+" : "-");
    } else if (t == "Clipboard") {
      s += "clip" + std::to_string(j["text"].get<std::string>().size());
    } else {
      s += t;
    }
  }
  return s;
}

// A 200 x 100 picture drawn in a 400 x 100 area: centred at x 100..300.
PictureMap wide_map() {
  PictureMap m;
  m.rect_min = {0, 0};
  m.rect_max = {400, 100};
  m.aspect = 2;
  m.pointer_over = true;
  return m;
}

TEST(FernMapping, FittedPictureTextureCropAndRegion) {
  struct Case {
    const char* what;
    PictureMap map;
    float x, y;
    std::optional<Position> clamped, inside;
  };
  PictureMap tall = wide_map();
  tall.rect_max = {100, 400};  // 100 x 50 picture centred at y 175..225
  PictureMap crop = wide_map();
  crop.uv = std::pair{Vec2{0.5f, 0.5f}, Vec2{1, 1}};
  PictureMap region = wide_map();
  region.region_min = {0.25f, 0.25f};
  region.region_max = {0.75f, 0.75f};
  PictureMap thin = wide_map();
  thin.rect_max = {400, 0.9f};
  PictureMap tiny_aspect = wide_map();
  tiny_aspect.aspect = 0;  // taken as 0.05: 5 x 100 in the middle
  const Case cases[] = {
      {"centre", wide_map(), 200, 50, Position{5000, 5000}, Position{5000, 5000}},
      {"left edge of the drawn picture", wide_map(), 100, 0, Position{0, 0}, Position{0, 0}},
      {"under half a point outside is still inside", wide_map(), 99.6f, 100.4f, Position{0, 10000}, Position{0, 10000}},
      {"more than half a point outside", wide_map(), 99.4f, 50, Position{0, 5000}, std::nullopt},
      {"far right is clamped", wide_map(), 390, 50, Position{10000, 5000}, std::nullopt},
      {"fit by width", tall, 50, 175, Position{5000, 0}, Position{5000, 0}},
      {"texture crop", crop, 100, 0, Position{5000, 5000}, Position{5000, 5000}},
      {"texture crop far corner", crop, 300, 100, Position{10000, 10000}, Position{10000, 10000}},
      {"region", region, 300, 100, Position{7500, 7500}, Position{7500, 7500}},
      {"region origin", region, 100, 0, Position{2500, 2500}, Position{2500, 2500}},
      {"area under one point", thin, 200, 0.5f, std::nullopt, std::nullopt},
      {"aspect floor", tiny_aspect, 200, 50, Position{5000, 5000}, Position{5000, 5000}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_clamped(c.map, c.x, c.y), c.clamped) << c.what;
    EXPECT_EQ(map_inside(c.map, c.x, c.y), c.inside) << c.what;
  }
  EXPECT_EQ(map_clamped(wide_map(), std::nanf(""), 50), (Position{0, 5000})) << "NaN maps to an edge, not garbage";
}

TEST(FernPointer, MovesAreDeduplicatedAndOnlyOverThePicture) {
  ControlInput c;
  auto m = wide_map();
  // Several moves in one frame: one MouseMove with the last position.
  EXPECT_EQ(brief(input_to_messages(c, {PointerMoved{150, 50}, PointerMoved{200, 50}}, m)), "mm5000,5000");
  EXPECT_EQ(brief(input_to_messages(c, {PointerMoved{200, 50}}, m)), "") << "same position again";
  // Outside the picture without a button: nothing, and the pending position stays unchanged.
  EXPECT_EQ(brief(input_to_messages(c, {PointerMoved{250, 50}, PointerMoved{350, 50}}, m)), "mm7500,5000");
  m.pointer_over = false;
  EXPECT_EQ(brief(input_to_messages(c, {PointerMoved{100, 0}}, m)), "");
}

TEST(FernPointer, DragIsClampedAndReleaseOnlyForHeldButtons) {
  ControlInput c;
  auto m = wide_map();
  EXPECT_EQ(brief(input_to_messages(c, {PointerButton{200, 50, 0, true}}, m)), "mm5000,5000 mb0+");
  EXPECT_TRUE(c.keyboard_captured);
  // The pointer leaves the widget while the button is held: positions stick to the edge.
  m.pointer_over = false;
  EXPECT_EQ(brief(input_to_messages(c, {PointerMoved{-50, 300}}, m)), "mm0,10000");
  EXPECT_EQ(brief(input_to_messages(c, {PointerButton{500, -10, 0, false}}, m)), "mm10000,0 mb0-");
  EXPECT_TRUE(c.held_buttons.empty());
  EXPECT_EQ(brief(input_to_messages(c, {PointerButton{200, 50, 1, false}}, m)), "") << "not held";
  // A press outside the picture hands the keyboard back with a release of everything.
  EXPECT_EQ(brief(input_to_messages(c, {PointerButton{10, 10, 0, true}}, m)), "sp6");
  EXPECT_FALSE(c.keyboard_captured);
  EXPECT_EQ(brief(input_to_messages(c, {PointerButton{10, 10, 0, true}}, m)), "");
}

TEST(FernPointer, SecondPressOfAHeldButtonIsNotListedTwice) {
  ControlInput c;
  auto m = wide_map();
  c.keyboard_released = true;
  input_to_messages(c, {PointerButton{200, 50, 2, true}, PointerButton{200, 50, 2, true}}, m);
  EXPECT_EQ(c.held_buttons, std::vector<uint8_t>{2});
  EXPECT_FALSE(c.keyboard_released);
}

TEST(FernWheel, RestInPointsLinesAndPages) {
  ControlInput c;
  auto m = wide_map();
  EXPECT_EQ(brief(input_to_messages(c, {WheelTurn{WheelUnit::Points, 0, 30}}, m)), "");
  EXPECT_NEAR(c.wheel_rest, 0.6f, 1e-5);
  EXPECT_EQ(brief(input_to_messages(c, {WheelTurn{WheelUnit::Points, 0, 30}}, m)), "wh1");
  EXPECT_NEAR(c.wheel_rest, 0.2f, 1e-5);
  c.wheel_rest = 0;
  EXPECT_EQ(brief(input_to_messages(c, {WheelTurn{WheelUnit::Pages, 0, 10}}, m)), "wh20");
  EXPECT_EQ(c.wheel_rest, 0) << "the part beyond 20 lines is dropped";
  EXPECT_EQ(brief(input_to_messages(c, {WheelTurn{WheelUnit::Lines, 0, -2.5f}}, m)), "wh-2");
  EXPECT_NEAR(c.wheel_rest, -0.5f, 1e-5);
  // A pending move goes out before the wheel.
  c.wheel_rest = 0;
  EXPECT_EQ(brief(input_to_messages(c, {PointerMoved{100, 0}, WheelTurn{WheelUnit::Lines, 0, 1}}, m)), "mm0,0 wh1");
  EXPECT_EQ(brief(input_to_messages(c, {WheelTurn{WheelUnit::Lines, 0, INFINITY}}, m)), "");
  EXPECT_EQ(c.wheel_rest, 0);
  m.pointer_over = false;
  EXPECT_EQ(brief(input_to_messages(c, {WheelTurn{WheelUnit::Lines, 0, 5}}, m)), "");
}

ControlInput captured() {
  ControlInput c;
  c.keyboard_captured = true;
  return c;
}

TEST(FernKeys, KeyTableTapsAndModifierOrder) {
  const auto t0 = base::Clock::time_point(1000s);
  struct Case {
    const char* what;
    InputEvent ev;
    Modifiers frame;
    std::optional<std::string> out;
  };
  const Modifiers ctrl{.ctrl = true};
  const Modifiers all{.alt = true, .ctrl = true, .shift = true};
  const Case cases[] = {
      {"text a", TextInput{"a"}, {}, "k97+ k97-"},
      {"control characters dropped", TextInput{"a\tb\x7f"}, {}, "k97+ k97- k98+ k98-"},
      {"C1 control dropped", TextInput{"\xc2\x85x"}, {}, "k120+ k120-"},
      {"text with ctrl", TextInput{"a"}, ctrl, ""},
      {"key A alone types text", KeyPress{Key::A, true, false, {}}, {}, ""},
      {"ctrl+A", KeyPress{Key::A, true, false, ctrl}, ctrl, "kv162+ kv65+ kv65- kv162-"},
      {"ctrl+shift+alt+delete", KeyPress{Key::Delete, true, false, all}, all,
       "kv162+ kv164+ kv160+ kv46e+ kv46e- kv160- kv164- kv162-"},
      {"command key is extended", KeyPress{Key::L, true, false, {.command = true}}, {.command = true},
       "kv91e+ kv76+ kv76- kv91e-"},
      {"arrow", KeyPress{Key::ArrowLeft, true, false, {}}, {}, "kv37e+ kv37e-"},
      {"repeat is a tap too", KeyPress{Key::Backspace, true, true, {}}, {}, "kv8+ kv8-"},
      {"release sends nothing", KeyPress{Key::Enter, false, false, {}}, {}, ""},
      {"space types text", KeyPress{Key::Space, true, false, {}}, {}, ""},
      {"shift+comma types text", KeyPress{Key::Comma, true, false, {.shift = true}}, {}, ""},
      {"F1 is a key", KeyPress{Key::F1, true, false, {}}, {}, "kv112+ kv112-"},
      {"F24", KeyPress{Key::F24, true, false, {}}, {}, "kv135+ kv135-"},
      {"F25 untranslatable", KeyPress{Key::F25, true, false, {.ctrl = true}}, {}, ""},
      {"pipe untranslatable", KeyPress{Key::Pipe, true, false, {.ctrl = true}}, {}, ""},
      {"equals as plus", KeyPress{Key::Equals, true, false, ctrl}, {}, "kv162+ kv187+ kv187- kv162-"},
      {"digit", KeyPress{Key::Num7, true, false, {.alt = true}}, {}, "kv164+ kv55+ kv55- kv164-"},
      {"copy", CopyRequest{}, {}, "kv162+ kv67+ kv67- kv162-"},
      {"cut", CutRequest{}, {}, "kv162+ kv88+ kv88- kv162-"},
      {"paste empty", PasteText{""}, {}, "kv162+ kv86+ kv86- kv162-"},
      {"pointer event not consumed", PointerMoved{1, 1}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    ControlInput ci = captured();
    auto r = key_event_messages(ci, c.ev, c.frame, t0);
    ASSERT_EQ(r.has_value(), c.out.has_value()) << c.what;
    if (r) {
      EXPECT_EQ(brief(*r), *c.out) << c.what;
    }
  }
  ControlInput off;
  EXPECT_FALSE(key_event_messages(off, KeyPress{Key::A, true, false, ctrl}, ctrl, t0)) << "keyboard not captured";
}

TEST(FernKeys, PasteIsCutToTheFirst32000Characters) {
  ControlInput c = captured();
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "\xc3\xa4";  // two bytes each
  auto r = key_event_messages(c, PasteText{text}, {}, base::Clock::time_point{});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 5u);
  EXPECT_EQ((*r)[0]["t"], "Clipboard");
  EXPECT_EQ((*r)[0]["text"].get<std::string>(), text.substr(0, 64000));
}

TEST(FernKeys, EscapeTapAgainstHold) {
  const auto t0 = base::Clock::time_point(1000s);
  ControlInput c = captured();
  const InputEvent down = KeyPress{Key::Escape, true, false, {}}, up = KeyPress{Key::Escape, false, false, {}};
  EXPECT_EQ(brief(*key_event_messages(c, down, {}, t0)), "");
  EXPECT_EQ(brief(*key_event_messages(c, KeyPress{Key::Escape, true, true, {}}, {}, t0 + 500ms)), "");
  EXPECT_EQ(brief(*key_event_messages(c, up, {}, t0 + 799'999'999ns)), "kv27+ kv27-");
  EXPECT_FALSE(c.escape_pressed_at);
  key_event_messages(c, down, {}, t0);
  EXPECT_EQ(brief(*key_event_messages(c, up, {}, t0 + 800ms)), "") << "held: hands the keyboard back instead";
  EXPECT_EQ(brief(*key_event_messages(c, up, {}, t0 + 900ms)), "") << "release without press";
  // The modifiers of the release event wrap the tap.
  key_event_messages(c, down, {}, t0);
  EXPECT_EQ(brief(*key_event_messages(c, KeyPress{Key::Escape, false, false, {.shift = true}}, {}, t0 + 10ms)),
            "kv160+ kv27+ kv27- kv160-");
}

TEST(FernRelease, ReleasesHeldButtonsAndResetsState) {
  ControlInput c;
  c.held_buttons = {1, 0};
  c.keyboard_captured = true;
  c.keyboard_released = true;
  c.escape_pressed_at = base::Clock::time_point(5s);
  c.wheel_rest = 0.7f;
  c.last_sent = Position{1, 2};
  EXPECT_EQ(brief(release_buttons_messages(c)), "mb1- mb0- sp6");
  EXPECT_TRUE(c.held_buttons.empty());
  EXPECT_FALSE(c.keyboard_captured);
  EXPECT_FALSE(c.escape_pressed_at);
  EXPECT_EQ(c.wheel_rest, 0);
  EXPECT_EQ(c.last_sent, (Position{1, 2}));
  EXPECT_TRUE(c.keyboard_released);
  EXPECT_EQ(special_message(4).dump(), R"({"code":4,"t":"Special"})");
  EXPECT_EQ(dump(vk_tap_messages(13, false, {})),
            "{\"down\":true,\"ext\":false,\"t\":\"KeyVk\",\"vk\":13}\n{\"down\":false,\"ext\":false,\"t\":\"KeyVk\",\"vk\":13}\n");
}

}  // namespace
