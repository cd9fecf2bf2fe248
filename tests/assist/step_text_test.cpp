// One step's request, the reading of the relay's answer and the action labels.
#include "assist/step_text.hpp"

#include <gtest/gtest.h>

#include "assist/texts.hpp"

namespace {

using assist::StepAlert;
using assist::StepAnswer;

// The request is compared as one string, so the order of the keys counts as much as their values:
// h, history, id, image, info, w.
TEST(StepRequest, PictureOrTheRealSizeAndKeysInOrder) {
  std::vector<assist::HistoryEntry> h = {{"user", "fix \"it\""}, {"result", "ok"}};
  EXPECT_EQ(assist::step_request("123", h, {}, 1920, 1080),
            R"({"h":1080,"history":[{"role":"user","text":"fix \"it\""},{"role":"result","text":"ok"}],"id":"123",)"
            R"("image":"","info":"Windows PC, real screen 1920x1080","w":1920})");
  // With a picture, w and h are the picture's 1280 and 720 while info still names the real
  // 1920x1080 screen. Without one, as above, both places carry the real size.
  EXPECT_EQ(assist::step_request("123", {}, {"QUJD", 1280, 720}, 1920, 1080),
            R"({"h":720,"history":[],"id":"123","image":"QUJD","info":"Windows PC, real screen 1920x1080","w":1280})");
}

// The status decides first: 403 and 429 give fixed texts whatever the body holds, and 500 or 502
// give the number plus the body's "error". That part is empty when the body is not JSON, hence the
// trailing space in "502 ". A 200 needs an object whose "action" is itself an object. Inside it a
// missing or non-string type counts as "done", and a non-string text as empty.
TEST(StepAnswerReader, StatusesAndBodies) {
  struct Case {
    unsigned status;
    std::string body;
    std::string alert;  // empty: an answer
    std::string type = {}, text = {};
  } cases[] = {
      {403, R"({"error":"x"})", std::string(assist::text("ai.not_allowed"))},
      {429, "", std::string(assist::text("ai.too_many"))},
      {500, R"({"error":"ai script step 2: expected a picture"})",
       assist::fill("ai.err_server", "500 ai script step 2: expected a picture")},
      {502, "not json", assist::fill("ai.err_server", "502 ")},
      {200, "not json", assist::fill("ai.err_server", "no action")},
      {200, R"({"action":"click"})", assist::fill("ai.err_server", "no action")},
      {200, R"([{"action":{}}])", assist::fill("ai.err_server", "no action")},
      {200, R"({"action":{}})", "", "done"},
      {200, R"({"action":{"type":7,"text":"t"}})", "", "done", "t"},
      {200, R"({"action":{"type":"ask","text":5}})", "", "ask", ""},
      {200, R"({"action":{"type":"foo"},"raw":"r","say":"s"})", "", "foo"},
  };
  for (const auto& c : cases) {
    auto r = assist::read_step_answer(c.status, c.body);
    // Alert rows end here, because the StepAnswer checks below would fail on them.
    if (!c.alert.empty()) {
      ASSERT_TRUE(std::holds_alternative<StepAlert>(r)) << c.status << " " << c.body;
      EXPECT_EQ(std::get<StepAlert>(r).text, c.alert);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<StepAnswer>(r)) << c.body;
    const auto& a = std::get<StepAnswer>(r);
    EXPECT_EQ(a.type, c.type) << c.body;
    EXPECT_EQ(a.text, c.text) << c.body;
  }
  // The table holds only type and text, so the other fields are checked on one full answer.
  // action_json keeps the whole action object as JSON text, including fields such as x that the
  // reader does not interpret.
  auto a = std::get<StepAnswer>(assist::read_step_answer(200, R"({"action":{"type":"foo","x":1},"raw":"r","say":"s"})"));
  EXPECT_EQ(a.raw, "r");
  EXPECT_EQ(a.say, "s");
  EXPECT_EQ(a.action_json, R"({"type":"foo","x":1})");
}

// A missing coordinate is printed as null. A double click wins over the right button, but only a
// real true counts, so "yes" stays a plain click. Typed text gets its line break turned into a
// space and is cut after 40 characters, with an ellipsis added. An unknown type serves as its own
// label.
TEST(ActionLabel, KeyByTypeAndTheFilledValue) {
  struct Case {
    std::string type, action, label;
  } cases[] = {
      {"click", R"({"x":10,"y":20})", "Klick bei 10, 20"},
      {"click", R"({"x":10})", assist::fill("ai.act_click", "10, null")},
      {"click", R"({"x":1,"y":2,"button":"right"})", assist::fill("ai.act_rclick", "1, 2")},
      {"click", R"({"x":1,"y":2,"button":"right","double":true})", assist::fill("ai.act_dblclick", "1, 2")},
      {"click", R"({"x":1,"y":2,"double":"yes"})", assist::fill("ai.act_click", "1, 2")},
      {"type", R"({"text":"line one\nline two and a lot more text after it"})",
       assist::fill("ai.act_type", "line one line two and a lot more text af…")},
      {"key", R"({"keys":"ctrl+c"})", assist::fill("ai.act_key", "ctrl+c")},
      {"shell", R"({"command":"dir"})", assist::fill("ai.act_shell", "dir")},
      {"write_file", R"({"path":"C:\\a.txt"})", assist::fill("ai.act_write", "C:\\a.txt")},
      {"wait", "{}", std::string(assist::text("ai.act_wait"))},
      {"foo", "{}", "foo"},
  };
  for (const auto& c : cases) EXPECT_EQ(assist::action_label(c.type, c.action), c.label) << c.type << " " << c.action;
}

}  // namespace
