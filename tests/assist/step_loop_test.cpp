// One run of the step loop against scripted "ai/step" answers: what goes to the
// service, what the log and the history show, the notice switched on the PC, and
// every way a run ends.
#include "assist/step_loop.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <thread>

#include "assist/step_picture.hpp"
#include "assist/texts.hpp"
#include "base/bytes.hpp"
#include "tests/assist/run_rig.hpp"

namespace {

using namespace runrig;
using namespace std::chrono_literals;
using assist::AssistLogKind;
using Line = assist::AssistLogLine;

std::vector<proto::AiState> notices(Rig& r) {
  std::vector<proto::AiState> out;
  for (auto& m : r.msgs())
    if (auto* s = std::get_if<proto::AiState>(&m)) out.push_back(*s);
  return out;
}

// Answers each AiReq the run sends with `body`, as the PC's command host would.
void answer_host(Rig& r, std::string body) {
  r.on_sleep = [&r, body] {
    for (auto& e : r.events)
      if (auto* m = std::get_if<proto::Msg>(&e))
        if (auto* q = std::get_if<proto::AiReq>(m))
          r.shared->ai_answers.with([&](app_core::AiAnswers& a) { a.try_emplace(q->id, body); });
  };
}

void add_user(Rig& r, std::string text) {
  std::lock_guard lk(r.a->view.mu);
  r.a->view.history.push_back({"user", text});
}

TEST(StepLoop, ARunShowsRecordsAndReportsEachStep) {
  Rig r;
  r.shared->remote_screen.set({1920, 1080});
  add_user(r, "Drucker prüfen");
  r.answer(json{{"say", "Ich schaue nach."}, {"raw", "r1"}, {"action", {{"type", "click"}, {"x", 10}, {"y", 20}}}});
  r.answer(json{{"raw", "r2"}, {"action", {{"type", "read_file"}, {"path", "C:\\log.txt"}}}});
  r.answer(json{{"raw", "r3"}, {"say", 5}, {"action", {{"type", "foo"}}}});
  r.answer(json{{"say", "Fertig."}, {"raw", "r4"}, {"action", {{"type", "done"}, {"text", "  Fertig. \n"}}}});
  answer_host(r, R"({"ok":true,"text":"erste Zeile\r\nzweite Zeile"})");
  assist::run(*r.a);

  EXPECT_EQ(r.log(), (std::vector<Line>{{AssistLogKind::Reply, "Ich schaue nach."},
                                        {AssistLogKind::Action, "Klick bei 10, 20"},
                                        {AssistLogKind::Action, "Liest C:\\log.txt"},
                                        {AssistLogKind::Output, "erste Zeile"},
                                        {AssistLogKind::Action, "foo"},
                                        {AssistLogKind::Output, "unknown action: foo"},
                                        {AssistLogKind::Reply, "Fertig."}}));
  auto h = r.history();
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& e : h) got.emplace_back(e.role, e.text);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"user", "Drucker prüfen"}, {"assistant", "r1"}, {"result", "clicked"},
                     {"assistant", "r2"}, {"result", "erste Zeile\r\nzweite Zeile"}, {"assistant", "r3"},
                     {"result", "unknown action: foo"}, {"assistant", "r4"}}));

  // The notice: thinking, then each label, then off.
  auto n = notices(r);
  EXPECT_EQ(n, (std::vector<proto::AiState>{{true, "überlegt"}, {true, "Klick bei 10, 20"},
                                            {true, "Liest C:\\log.txt"}, {true, "foo"}, {false, ""}}));
  // Nothing of an unknown action reaches the PC: the only AiReq is the read.
  int reqs = 0;
  for (auto& m : r.msgs()) reqs += std::holds_alternative<proto::AiReq>(m);
  EXPECT_EQ(reqs, 1);

  // Without a picture the real size stands in; each step carries the history so far.
  ASSERT_EQ(r.requests.size(), 4u);
  const json& first = r.requests[0];
  EXPECT_EQ(first.dump(), R"({"h":1080,"history":[{"role":"user","text":"Drucker prüfen"}],"id":"123456789",)"
                          R"("image":"","info":"Windows PC, real screen 1920x1080","w":1920})");
  EXPECT_EQ(r.requests[1]["history"].size(), 3u);
  EXPECT_EQ(r.requests[1]["history"][2], (json{{"role", "result"}, {"text", "clicked"}}));
}

TEST(StepLoop, EndsWithTheAlertOfEachFailure) {
  struct Case {
    std::optional<account::Reply> reply;  // none: the call fails before a status
    std::string alert;
  } cases[] = {
      {std::nullopt, assist::fill("ai.err_net", "no scripted answer")},
      {account::Reply{403, R"({"error":"not an admin"})"}, std::string(assist::text("ai.not_allowed"))},
      {account::Reply{429, ""}, std::string(assist::text("ai.too_many"))},
      {account::Reply{500, R"({"error":"ai script step 1: expected a picture"})"},
       "Fehler vom Server: 500 ai script step 1: expected a picture"},
      {account::Reply{200, R"({"action":"click"})"}, "Fehler vom Server: no action"},
      {account::Reply{200, "not json"}, "Fehler vom Server: no action"},
  };
  for (const auto& c : cases) {
    Rig r;
    if (c.reply) r.replies.push_back(*c.reply);
    assist::run(*r.a);
    EXPECT_EQ(r.log(), (std::vector<Line>{{AssistLogKind::Alert, c.alert}})) << c.alert;
    EXPECT_EQ(r.requests.size(), 1u) << c.alert;
    EXPECT_EQ(notices(r), (std::vector<proto::AiState>{{true, "überlegt"}, {false, ""}})) << c.alert;
  }
}

TEST(StepLoop, OldHostStopAndSessionEnd) {
  {  // A host that never sent AiHello: one alert, no notice, no call.
    Rig r;
    r.shared->ai_version.store(0);
    assist::run(*r.a);
    EXPECT_EQ(r.log(), (std::vector<Line>{{AssistLogKind::Alert, std::string(assist::text("ai.host_old"))}}));
    EXPECT_TRUE(r.msgs().empty());
    EXPECT_TRUE(r.requests.empty());
  }
  for (bool by_stop : {true, false}) {  // stopped or session gone before the first step
    Rig r;
    by_stop ? r.a->stop_flag.store(true) : r.shared->live.store(0);
    assist::run(*r.a);
    EXPECT_EQ(r.log(), (std::vector<Line>{{AssistLogKind::Alert, "Gestoppt."}}));
    EXPECT_TRUE(r.requests.empty());
  }
  {  // Stop inside a wait: the wait ends, its result is kept, the next step ends the run.
    Rig r;
    r.answer(json{{"action", {{"type", "wait"}, {"seconds", 10}}}});
    r.answer(json{{"action", {{"type", "foo"}}}});
    r.on_sleep = [&] { r.a->stop(); };
    assist::run(*r.a);
    EXPECT_EQ(r.requests.size(), 1u);
    EXPECT_EQ(r.log().back(), (Line{AssistLogKind::Alert, "Gestoppt."}));
    EXPECT_EQ(r.history().back().text, "waited");
    EXPECT_EQ(notices(r).back(), (proto::AiState{false, ""}));
  }
}

TEST(StepLoop, FortyActionsEndTheRunQuietly) {
  Rig r;
  for (int i = 0; i < 45; ++i) r.answer(json{{"action", {{"type", "foo"}}}});
  assist::run(*r.a);
  EXPECT_EQ(r.requests.size(), 40u);
  auto log = r.log();
  EXPECT_EQ(log.size(), 80u);
  EXPECT_EQ(log.back(), (Line{AssistLogKind::Output, "unknown action: foo"}));
  EXPECT_EQ(notices(r).back(), (proto::AiState{false, ""}));
}

TEST(StepLoop, HistoryAndResultCuts) {
  Rig r;
  for (int i = 0; i < 70; ++i) add_user(r, "m" + std::to_string(i));
  std::string type(13000, 'x');
  r.answer(json{{"raw", "r"}, {"action", {{"type", type}}}});
  r.answer(json{{"action", {{"type", "done"}}}});
  assist::run(*r.a);
  ASSERT_EQ(r.requests.size(), 2u);
  EXPECT_EQ(r.requests[0]["history"].size(), 70u);  // more than 60 until a result is recorded
  auto h = r.history();
  ASSERT_EQ(h.size(), 61u);  // cut back to 60 with the result, then the "done" step's entry
  EXPECT_EQ(h[0].text, "m12");
  EXPECT_EQ(h[59].role, "result");
  EXPECT_EQ(h[59].text, ("unknown action: " + type).substr(0, 12000));
  auto log = r.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].text, ("unknown action: " + type).substr(0, 160));
  // Cuts count characters, not bytes.
  EXPECT_EQ(assist::first_chars("äöü", 2), "äö");
}

TEST(StepLoop, DoneAskAndTheirTexts) {
  struct Case {
    json answer;
    std::vector<Line> log;
  } cases[] = {
      {json{{"say", "Gleich."}, {"action", {{"type", "ask"}, {"text", "Welcher Drucker?"}}}},
       {{AssistLogKind::Reply, "Gleich."}, {AssistLogKind::Reply, "Welcher Drucker?"}}},
      {json{{"say", " Fertig. "}, {"action", {{"type", "done"}, {"text", "Fertig."}}}},
       {{AssistLogKind::Reply, " Fertig. "}}},
      {json{{"say", "  "}, {"action", {{"x", 1}}}}, {}},  // no type counts as done
      {json{{"action", {{"type", 7}, {"text", "Ende"}}}}, {{AssistLogKind::Reply, "Ende"}}},
  };
  for (const auto& c : cases) {
    Rig r;
    r.answer(c.answer);
    assist::run(*r.a);
    EXPECT_EQ(r.log(), c.log) << c.answer.dump();
    EXPECT_EQ(r.requests.size(), 1u);
  }
}

TEST(StepPicture, SizesScalingAndTheEncodedPicture) {
  struct Size {
    uint32_t w, h, sw, sh;
  } sizes[] = {{1920, 1080, 1280, 720}, {1280, 1024, 1280, 1024}, {3000, 1, 1280, 1}, {0, 0, 1, 1}, {2561, 2, 1280, 1}};
  for (auto s : sizes) EXPECT_EQ(assist::sent_size(s.w, s.h), std::pair(s.sw, s.sh)) << s.w << "x" << s.h;

  // A flat colour stays exact; fine black and white stripes average out to grey.
  std::vector<uint8_t> flat(40 * 10 * 4, 0);
  for (size_t i = 0; i < flat.size(); i += 4) flat[i] = 200, flat[i + 1] = 10, flat[i + 2] = 255, flat[i + 3] = 7;
  auto out = assist::resample_rgb(flat, 40, 10, 13, 3);
  ASSERT_EQ(out.size(), 13u * 3 * 3);
  for (size_t i = 0; i < out.size(); i += 3) EXPECT_EQ((std::array{out[i], out[i + 1], out[i + 2]}), (std::array<uint8_t, 3>{200, 10, 255}));
  std::vector<uint8_t> stripes(64 * 2 * 4, 0);
  for (uint32_t x = 0; x < 64; x += 2)
    for (uint32_t y = 0; y < 2; ++y)
      for (int c = 0; c < 3; ++c) stripes[(y * 64 + x) * 4 + c] = 255;
  out = assist::resample_rgb(stripes, 64, 2, 8, 1);
  for (uint8_t v : out) EXPECT_NEAR(v, 128, 12);

  // The request's picture: 1920 x 1080 is sent as a 1280 x 720 JPEG in base64.
  Rig r;
  app_core::Picture p;
  p.width = 1920;
  p.height = 1080;
  p.rgba.assign(size_t(1920) * 1080 * 4, 90);
  r.shared->picture.set(p);
  r.answer(json{{"action", {{"type", "done"}}}});
  assist::run(*r.a);
  ASSERT_EQ(r.requests.size(), 1u);
  EXPECT_EQ(r.requests[0]["w"], 1280);
  EXPECT_EQ(r.requests[0]["h"], 720);
  auto jpeg = base::base64_decode(r.requests[0]["image"].get<std::string>());
  ASSERT_TRUE(jpeg);
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  ASSERT_EQ(tjDecompressHeader3(tj, jpeg->data(), jpeg->size(), &w, &h, &sub, &cs), 0);
  tjDestroy(tj);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 720);

  // Fewer bytes than the size needs: no picture, the real size instead.
  Rig short_bytes;
  p.rgba.resize(100);
  short_bytes.shared->picture.set(p);
  short_bytes.shared->remote_screen.set({800, 600});
  auto pic = assist::take_picture(*short_bytes.shared);
  EXPECT_TRUE(pic.base64.empty());
}

// The send flow: a message during a run joins the history of its next step and starts nothing.
TEST(CorvoAsk, OneRunAtATimeAndOnlyWhenAllowed) {
  Rig r;
  r.a->ask("nicht erlaubt");
  EXPECT_TRUE(r.log().empty());
  {
    std::lock_guard lk(r.a->view.mu);
    r.a->view.allowed = assist::Allowed::Yes;
  }
  r.answer(json{{"raw", "r1"}, {"action", {{"type", "foo"}}}});
  r.answer(json{{"action", {{"type", "done"}}}});
  std::atomic<int> steps{0};
  r.on_step = [&](const json&) {
    if (steps++ == 0) r.a->ask("noch etwas");
  };
  r.a->stop_flag.store(true);  // cleared by the send
  r.a->ask("erste Bitte");
  bool ended = false;
  for (auto end = Clock::now() + 20s; Clock::now() < end && !ended; std::this_thread::sleep_for(5ms)) {
    std::lock_guard lk(r.a->view.mu);
    ended = !r.a->view.running;
  }
  ASSERT_TRUE(ended);
  ASSERT_EQ(r.requests.size(), 2u);
  auto hist = r.requests[1]["history"];
  ASSERT_EQ(hist.size(), 4u);
  EXPECT_EQ(hist[1], (json{{"role", "user"}, {"text", "noch etwas"}}));
  auto st = r.a->state();
  EXPECT_EQ(st.status, "");
  EXPECT_FALSE(st.busy);
  EXPECT_EQ(st.conversation.front(), (std::pair<std::string, std::string>("user", "erste Bitte")));
}

}  // namespace
