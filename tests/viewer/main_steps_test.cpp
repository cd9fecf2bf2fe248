// The session window's steps inside the main window's App.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app/webpanel.hpp"
#include "tests/support/env.hpp"
#include "tests/viewer/headless_session.hpp"
#include "viewer/main_steps.hpp"

namespace {

using namespace std::chrono_literals;

// A main window's App with the session window's steps, its config in `dir`.
std::unique_ptr<app_core::App> main_window_app(const testsupport::TempDir& dir) {
  // Set before make_app so that the App already finds the temporary folder. The variable holds for
  // the whole process, so each test that builds an App sets it anew.
  setenv("VN_CONFIG", dir.path.c_str(), 1);
  app_core::Services sv;
  sv.clock = std::make_shared<base::ManualClock>();
  auto app = app_core::make_app(app_core::make_host_state({}), false, std::nullopt, sv);
  app_sesswin::install_session_steps();
  return app;
}

// One App goes through two attempts for the same partner: first with a child that reports a
// refused ticket, then with a spawn that fails, which makes the session run in this window through
// the view's starter.
TEST(MainWindowSteps, ConnectStartsAChildARefusedTicketOpensThePromptAndNoChildRunsItHere) {
  testsupport::TempDir dir{"od-steps"};
  auto app = main_window_app(dir);
  auto& m = app_sesswin::main_session(*app);
  int spawns = 0;
  m.launcher.hooks.spawn = [&]() {
    ++spawns;
    // In this mode the fake child prints ticket_refused and then stays until it reads "close" or
    // its input ends.
    return platform::spawn_piped(FAKE_CHILD, {"refuse"});
  };
  std::vector<std::string> started;
  // Takes the place of the real session task and notes only which partner and credential it was
  // given.
  m.view.starter = [&](std::string id, viewer::Credential c, std::shared_ptr<app_core::HostState>, std::stop_token) {
    started.push_back(id + "/" + c.text);
  };

  app->start.partner_id_input = "123 456 789";
  app->start.password_input = "pw";
  app->connect();
  EXPECT_EQ(spawns, 1);
  // Events of the child are handled when session_windows runs, so the loop has to call it; it
  // gives up after 300 x 10 ms = 3 s.
  for (int i = 0; i < 300 && !app->session.password_prompt; ++i) {
    app_core::session_steps().session_windows(*app);
    std::this_thread::sleep_for(10ms);
  }
  // The ID was typed with spaces; the prompt names it by its digits alone.
  EXPECT_EQ(app->session.password_prompt, std::optional<std::string>("123456789"));
  EXPECT_TRUE(m.launcher.children.empty());

  // No child process can be started: the session runs in this window.
  m.launcher.hooks.spawn = [] { return Result<platform::ChildProcess>(std::unexpected(Error("gone"))); };
  // A different password, so that the entry in `started` shows which attempt reached the starter.
  app->start.password_input = "pw2";
  app->connect();
  // task_done may still be null, so it is tested before it is read. Once it is true the starter
  // has returned and `started` can be read without a lock.
  for (int i = 0; i < 100 && !(m.view.task_done && m.view.task_done->load()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(started, (std::vector<std::string>{"123456789/pw2"}));
  ASSERT_TRUE(m.flow.in_window);
  app->disconnect();
  EXPECT_FALSE(m.flow.in_window);
  ASSERT_EQ(m.flow.partners->entries.size(), 1u);
  // The refused attempt and the one in this window are booked on one entry, hence 2.
  EXPECT_EQ(m.flow.partners->entries[0].count, 2u);
}

// A session window's Notice event is kept for the embedded web page (the newest one wins).
TEST(MainWindowSteps, AChildsNoticeWaitsForTheWebPage) {
  testsupport::TempDir dir{"od-steps"};
  auto app = main_window_app(dir);
  auto& m = app_sesswin::main_session(*app);
  m.launcher.hooks.spawn = [] { return platform::spawn_piped(FAKE_CHILD, {"fail"}); };
  // Doubles as the mark the loop below waits on: as long as it is still there, the child's notice
  // has not arrived.
  app_web::pending_notice().set(std::string("older"));
  app->start.partner_id_input = "123 456 789";
  app->start.password_input = "pw";
  app->connect();
  for (int i = 0; i < 300 && app_web::pending_notice().get() == std::optional<std::string>("older"); ++i) {
    app_core::session_steps().session_windows(*app);
    std::this_thread::sleep_for(10ms);
  }
  // Taking the value out also empties the slot, which does not belong to this App, so nothing is
  // left for a later test.
  EXPECT_EQ(app_web::pending_notice().exchange(std::nullopt), std::optional<std::string>("n"));
}

}  // namespace

namespace {

// The demo scenes' hooks into the session view.
TEST(DemoSession, TheTipSceneKeepsTheClipboardTooltipUpAndTheButtonsBecomeNamedPoints) {
  // Both settings are run, since a tooltip that also showed without demo_tip would prove nothing.
  // "##Tooltip_00" is ImGui's own name for its first tooltip window.
  for (bool tip : {false, true}) {
    testsupport::Headless h;
    h.v.demo_tip = tip;
    h.frame();
    h.frame();
    EXPECT_EQ(h.shown("##Tooltip_00"), tip) << "tip " << tip;
  }

  testsupport::Headless h;
  h.frame();
  // A point of another name stays; an old point of the same name is replaced.
  std::vector<std::pair<std::string, ImVec2>> points = {{"mehr", ImVec2(1, 1)}, {"anderes", ImVec2(5, 5)}};
  app_sesswin::record_demo_points(h.v, points);
  app_sesswin::record_demo_points(h.v, points);
  // "anderes" plus the three buttons make 4, also after the second call. The old "mehr" stood in
  // front and was removed, so "anderes" is now first.
  ASSERT_EQ(points.size(), 4u);
  EXPECT_EQ(points[0].first, "anderes");
  for (const char* name : {"shot", "ansicht", "mehr"}) {
    auto n = std::count_if(points.begin(), points.end(), [&](const auto& p) { return p.first == name; });
    EXPECT_EQ(n, 1) << name;
    auto it = std::find_if(points.begin(), points.end(), [&](const auto& p) { return p.first == name; });
    const auto& r = h.v.control_rects.at(name);
    // A named point is the middle of its button, so a click there hits it.
    EXPECT_FLOAT_EQ(it->second.x, (r.x0 + r.x1) / 2) << name;
    EXPECT_FLOAT_EQ(it->second.y, (r.y0 + r.y1) / 2) << name;
  }
}

TEST(DemoSession, ARegionViewSwitchesTheAreaSelectionOnWithItsPreset) {
  struct Row {
    const char* text;
    bool taken;
  };
  // The text holds left, top, right and bottom as fractions of the picture, with 0 and 1 allowed.
  // Refused are a wrong number of values, a left edge beyond the right one (0.6 to 0.2), a letter,
  // a value above 1 and an empty field.
  const Row rows[] = {{"0.2,0.22,0.62,0.68", true}, {"0,0,1,1", true},          {"", false},
                      {"0.2,0.22,0.62", false},      {"0.2,0.22,0.62,0.68,0.9", false},
                      {"0.6,0.2,0.2,0.7", false},    {"0.2,x,0.6,0.7", false}, {"0.2,0.2,1.5,0.7", false},
                      {"0.2,,0.6,0.7", false}};
  for (const Row& r : rows) {
    // A fresh view for each row, so that a refused text cannot pass on the preset of an accepted
    // one.
    app_session::SessionView v;
    EXPECT_EQ(app_sesswin::apply_region_view(v, r.text), r.taken) << r.text;
    EXPECT_EQ(v.shots.selecting, r.taken) << r.text;
    EXPECT_EQ(v.shots.preset.has_value(), r.taken) << r.text;
  }
  app_session::SessionView v;
  ASSERT_TRUE(app_sesswin::apply_region_view(v, "0.2,0.22,0.62,0.68"));
  EXPECT_EQ(*v.shots.preset, (std::array<float, 4>{0.2f, 0.22f, 0.62f, 0.68f}));
}

}  // namespace

namespace {

// A session shown in the main window adds the time between its frames to the UI frame
// figures from its second frame on; the time while no session is live does not count.
TEST(MainWindowSteps, TheSessionInTheWindowCountsItsFrameTimes) {
  testsupport::TempDir dir{"od-steps-frames"};
  setenv("VN_CONFIG", dir.path.c_str(), 1);
  auto clock = std::make_shared<base::ManualClock>();
  app_core::Services sv;
  sv.clock = clock;
  auto app = app_core::make_app(app_core::make_host_state({}), false, std::nullopt, sv);
  app_sesswin::install_session_steps();
  auto& m = app_sesswin::main_session(*app);
  // Sets the view up by hand as a session whose task has not finished, so that neither connect()
  // nor a child is needed.
  m.view.task_done = std::make_shared<std::atomic<bool>>(false);
  m.view.partner_id = "123456789";
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  unsigned char* px;
  int w, h;
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&px, &w, &h);
  auto frame = [&] {
    ImGui::GetIO().DisplaySize = ImVec2(1280, 800);
    // Stays at 1/60 s while the manual clock moves by 20 and 30 ms, so the figures below can only
    // come from the clock.
    ImGui::GetIO().DeltaTime = 1.0f / 60;
    ImGui::NewFrame();
    main::Frame f;
    app_core::session_steps().session_viewport(*app, ctx, f);
    ImGui::EndFrame();
  };
  auto& stats = app->shared->frame_stats;
  app->shared->live.store(1);
  // This frame has none before it and adds nothing. The next two add 20000 and 30000 us: count 2,
  // sum 50000, maximum 30000.
  frame();
  clock->advance(20ms);
  frame();
  clock->advance(30ms);
  frame();
  EXPECT_EQ(stats.count.load(), 2u);
  EXPECT_EQ(stats.sum_us.load(), 50000u);
  EXPECT_EQ(stats.max_us.load(), 30000u);
  app->shared->live.store(0);
  // This frame, drawn while no session is live, ends the series. The first live frame after the
  // pause then counts as a first one again; otherwise the 5 s would become the maximum.
  frame();
  clock->advance(std::chrono::seconds(5));
  app->shared->live.store(1);
  frame();
  EXPECT_EQ(stats.count.load(), 2u) << "the pause without a live session is no frame time";
  app->shared->live.store(0);
  ImGui::DestroyContext(ctx);
}

}  // namespace
