// Headless frames of the session screen: no window, no GPU, the toolkit's own frame loop.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "base/files.hpp"
#include "tests/support/env.hpp"
#include "viewer/session_screen.hpp"
#include "tests/viewer/headless_session.hpp"
#include "viewer/transfer_list.hpp"

namespace {

using namespace app_session;
using testsupport::Headless;

// Checks the session screen's logic at two levels. Small functions such as edge_scroll_step,
// fit_scale and transfer_amount are called directly with numbers, while the other tests set state
// in a Headless session's view `h.v`, its shared host state or its key hook. They then run a frame
// or a view function and look at what came of it: windows shown, messages from sent(), zoom, pan
// or log text. State has to be set before the call that reads it, so the order of the lines in a
// test is part of the test. The assistant factory is process-wide and is put back at the end of
// its test.
TEST(SessionView, EdgeScrollingStepsTowardsTheNearEdges) {
  const Rect port{100, 50, 1100, 750};
  // The axes are judged separately: the corner case lies 5 points from both the right and the
  // bottom edge and so gets 14 on each. The step does not grow nearer to the edge.
  struct Case {
    Point pointer, step;
  } cases[] = {
      {{600, 400}, {0, 0}},       // the middle
      {{128, 400}, {-14, 0}},     // 28 points from the left edge
      {{129, 400}, {0, 0}},       // just beyond the band
      {{1090, 400}, {14, 0}},     // the right edge
      {{600, 60}, {0, -14}},      // the top
      {{1095, 745}, {14, 14}},    // the bottom right corner
      {{1101, 400}, {0, 0}},      // outside the viewport
  };
  for (const auto& c : cases)
    EXPECT_EQ(edge_scroll_step(port, c.pointer), c.step) << c.pointer.x << "," << c.pointer.y;
}

TEST(SessionView, ThePointerMarkerFollowsTheHostsPointerWithinThePicture) {
  const Rect drawn{10, 20, 1010, 520};
  // Host positions are ten-thousandths of the drawn picture, here 1000 by 500 points: 10 + 0.75 *
  // 1000 = 760 and 20 + 0.25 * 500 = 145. The other three points are fixed offsets from this tip.
  auto m = pointer_marker(drawn, 7500, 2500);
  EXPECT_EQ(m[0], (Point{760, 145}));
  EXPECT_EQ(m[1], (Point{760, 162}));
  EXPECT_EQ(m[2], (Point{764.5f, 157.5f}));
  EXPECT_EQ(m[3], (Point{770.5f, 157}));
  // A position beyond the screen stays on the picture's edge.
  EXPECT_EQ(pointer_marker(drawn, 12000, -40)[0], (Point{1010, 20}));
}

TEST(SessionFrame, NoInputBeforeTheFirstPicture) {
  Headless h;
  h.frame({in::PointerMove{{600, 400}}, in::PointerButton{{600, 400}, 0, true}, in::Key{GLFW_KEY_A, true, false, {}}});
  EXPECT_TRUE(h.sent().empty());
  EXPECT_FALSE(h.keys.capture.load());  // the click grabbed nothing
}

TEST(SessionFrame, BannersFollowThePictureAlert) {
  Headless h;
  h.v.shared->picture_state.store(app_core::kPictureLost);
  h.frame();
  EXPECT_TRUE(h.shown("##picture_banner"));
  h.v.shared->picture_state.store(app_core::kPictureFine);
  h.frame();
  EXPECT_FALSE(h.shown("##picture_banner"));
  h.v.shared->picture_state.store(9);  // out of range: nothing
  h.frame();
  EXPECT_FALSE(h.shown("##picture_banner"));
}

TEST(SessionFrame, ViewCommandsFromTheHookAndZoomSteps) {
  Headless h;
  h.v.zoom = 200;
  // From 200, the last step, the command wraps round to 50.
  h.keys.view_commands = {3};
  h.frame();
  EXPECT_EQ(h.v.zoom, 50);
  // 0 and 1 are not zoom steps themselves; both lead to 50.
  for (auto [from, to] : {std::pair{0, 50}, std::pair{150, 200}, std::pair{1, 50}}) EXPECT_EQ(next_zoom(uint16_t(from)), to);
  h.v.picture_rect = Rect{0, 0, 2000, 100};
  h.v.pan = Point{30, 0};
  // 500 is a quarter of the 2000 point width, and 30 - 500 is held at 0.
  view_command(h.v, 4);
  EXPECT_EQ(h.v.pan.x, 0);  // step 500, not below 0
  h.v.picture_rect = Rect{0, 0, 100, 100};
  // A quarter of 100 would be just 25, so the pan moves by the minimum of 40 instead.
  view_command(h.v, 5);
  EXPECT_EQ(h.v.pan.x, 40);  // the smallest step
  h.v.picture_rect.reset();
  // Without a picture rectangle there is no width to derive a step from, and a fixed 200 is used:
  // 40 + 200 = 240.
  view_command(h.v, 5);
  EXPECT_EQ(h.v.pan.x, 240);
}

TEST(SessionFrame, FitScale) {
  // The tighter axis decides: 960 / 1920 = 0.5 against 1080 / 1080 = 1. The next two checks reach
  // the upper and lower limits of the scale.
  EXPECT_FLOAT_EQ(fit_scale(960, 1080, 1920, 1080), 0.5f);
  EXPECT_FLOAT_EQ(fit_scale(100000, 100000, 1, 1), 64.0f);
  EXPECT_FLOAT_EQ(fit_scale(1, 1, 1e6f, 1e6f), 0.02f);
}

TEST(SessionFrame, GameModeCapturesAndTheEndOfCaptureSendsOneRelease) {
  Headless h;
  set_game_mode(h.v, 1);
  EXPECT_TRUE(h.keys.capture.load());
  set_game_mode(h.v, 0);
  EXPECT_FALSE(h.keys.capture.load());
  auto m = h.sent();
  // Special{6} comes once and after SetMode{0}; entering game mode sends nothing but its SetMode.
  EXPECT_EQ(m, (std::vector<proto::Msg>{proto::SetMode{1}, proto::SetMode{0}, proto::Special{6}}));
  EXPECT_EQ(h.v.hint_text, "Fernwartung: scharfes Bild, absolute Maus.");
}

TEST(TransferList, AmountsAndClearing) {
  // An MB here is 1048576 bytes: 1572864 / 1048576 = 1.5. A total of 0 must still give a text.
  EXPECT_EQ(app_core::transfer_amount(1572864, 12582912), "1.5/12.0 MB");
  EXPECT_EQ(app_core::transfer_amount(0, 0), "0.0/0.0 MB");
  std::vector<app_core::TransferRow> rows(4);
  rows[0].finished = true;
  rows[1].error = "abgebrochen";
  rows[2].name = "running";
  rows[3].finished = true;
  // A row goes when it is finished or has an error, so just the third one, with neither, survives.
  app_core::clear_finished(rows);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "running");
}

TEST(TransferList, ShownOnlyWithRows) {
  Headless h;
  h.frame();
  EXPECT_FALSE(h.shown("##session/##transfer_list_"));
  app_core::TransferRow r;
  r.name = "a.txt";
  h.v.shared->file_list.set({r});
  h.frame();
  bool found = false;
  // The toolkit builds a child window's name from its parent's name and an ID, hence the search
  // for a part of it. Windows stay in this list after they stop being drawn, so Active is needed
  // too.
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
    found = found || (std::string(w->Name).find("##transfer_rows") != std::string::npos && w->Active);
  EXPECT_TRUE(found);
}

}  // namespace

namespace {

TEST(SessionFrame, OneDiagnosticsLinePerTenSeconds) {
  testsupport::TempDir dir{"od-diag"};
  // Sends the log into the temporary directory, where capture.log is read back below.
  setenv("VN_CONFIG", dir.path.c_str(), 1);
  Headless h;
  auto clock = std::make_shared<base::ManualClock>();
  h.v.clock = clock;
  h.v.shared->path_pictures.store(50);
  // Starts the ten-second interval; the calls after 9 s and the repeat at 10 s must add no line.
  log_viewer_diag(h.v);
  clock->advance(std::chrono::seconds(9));
  log_viewer_diag(h.v);
  clock->advance(std::chrono::seconds(1));
  log_viewer_diag(h.v);
  log_viewer_diag(h.v);
  auto text = base::read_file(dir.path / "capture.log");
  ASSERT_TRUE(text);
  size_t lines = 0;
  // The first search wants the relay path, the later ones accept any path, so a second line of
  // another kind would be counted as well.
  for (size_t at = text->find("viewer diag: path=relay"); at != std::string::npos;
       at = text->find("viewer diag: ", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u);
  // 50 pictures over 10 seconds.
  EXPECT_NE(text->find("fps in=5.0"), std::string::npos) << *text;
}

}  // namespace

namespace {

struct FakeAssistant : assist::Assistant {
  std::string id;
  // Points to a counter in the test, which can still be read after the assistant itself is gone.
  int* stops;
  FakeAssistant(std::string p, int* s) : id(std::move(p)), stops(s) {}
  std::string partner_id() const override { return id; }
  assist::AssistantState state() const override { return {}; }
  void stop() override { ++*stops; }
  void answer_approval(bool, bool) override {}
  void ask(std::string) override {}
};

TEST(SessionFrame, OneAssistantPerPartner) {
  Headless h;
  int made = 0, stops = 0;
  // The factory is global and this lambda refers to locals of the test, so it must be cleared
  // before they go out of scope.
  assist::assistant_factory() = [&](const std::string& id, const std::string&, std::shared_ptr<app_core::HostState>) {
    ++made;
    return std::make_shared<FakeAssistant>(id, &stops);
  };
  h.v.partner_id = "111222333";
  assistant_upkeep(h.v);
  EXPECT_EQ(made, 0);  // no session, no token
  h.v.shared->live.store(1);
  h.v.shared->account_token.set("tok");
  assistant_upkeep(h.v);
  // The partner is unchanged, so the second call keeps the assistant it has.
  assistant_upkeep(h.v);
  EXPECT_EQ(made, 1);
  h.v.partner_id = "444555666";
  // Another partner ID stops the old assistant and makes a new one in the same call.
  assistant_upkeep(h.v);
  EXPECT_EQ(made, 2);
  EXPECT_EQ(stops, 1);
  h.v.partner_id.reset();
  assistant_upkeep(h.v);
  EXPECT_FALSE(h.v.assistant);
  EXPECT_EQ(stops, 1);  // dropped without stopping
  assist::assistant_factory() = nullptr;
}

}  // namespace
