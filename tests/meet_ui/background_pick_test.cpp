// The background panel's processor and model picks reach the effect worker: picked in
// the window, stored by the meeting screen after the frame and read by the worker for
// its next picture, whose figures come back into the panel's statistics line.
#include "meet/ui/background.hpp"
#include "tests/meet_ui/harness.hpp"

#include "base/files.hpp"
#include "media/bgeffect/catalog.hpp"
#include "media/bgeffect/settings.hpp"
#include "media/bgeffect/worker.hpp"
#include "meet/ui/layout.hpp"
#include "meet/ui/meet_input.hpp"
#include "tests/media_bgeffect/test_pictures.hpp"
#include "tests/support/env.hpp"

namespace meettest {
namespace {

namespace bg = bgeffect;

class BackgroundPick : public Gui {
 protected:
  testsupport::EnvGuard env_guard{"APPDATA", "HOME", "VN_CONFIG", "VN_MEET"};
  testsupport::TempDir dir{"od-bgpick"};
  void SetUp() override {
    Gui::SetUp();
    setenv("APPDATA", dir.path.c_str(), 1);
    setenv("HOME", dir.path.c_str(), 1);
    setenv("VN_CONFIG", dir.path.c_str(), 1);
    bg::forget_cached_settings();
    bg::catalog::reset_for_tests();
    bg::catalog::store_state({2, ""});
    bg::publish_stats(std::nullopt);
  }
  void TearDown() override {
    worker.reset();
    bg::catalog::store_state({});
    bg::catalog::reset_for_tests();
    bg::forget_cached_settings();
    Gui::TearDown();
  }
  // Picks entry `index` of the drop-down `name` in the window, as the meeting screen's frame does.
  void pick(mw::MeetView& v, const std::string& name, size_t index) {
    app_meetrun::background_settings(v);
    click(v, "combo:" + name);
    click(v, "choice:" + name, index);
    app_meetrun::apply_background_picks(state_);
    EXPECT_FALSE(state_.processor_pick || state_.model_pick) << "a pick is applied once";
  }
  // The worker's figures as the panel gets them, once they name the model `kind` (a
  // picture under way at the pick may still report the one before); the last seen else.
  std::optional<mw::EffectStats> figures(mw::MeetView& v, uint8_t kind) {
    std::optional<mw::EffectStats> seen;
    for (unsigned i = 0; i < 400; ++i) {
      worker->set_request({bgtest::small_person_picture(i), std::chrono::steady_clock::now(), bgtest::kPersonW,
                           bgtest::kPersonH});
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      app_meetrun::background_settings(v);
      if (v.effect_stats) seen = v.effect_stats;
      if (seen && seen->model_kind == kind) break;
    }
    return seen;
  }
  std::string stored(const char* file) {
    auto text = base::read_file(dir.path / file, 64);
    return text ? *text : std::string("(unreadable)");
  }
  std::shared_ptr<bg::Worker> worker;
};

TEST_F(BackgroundPick, TheWindowsPicksChangeWhatTheWorkerUses) {
  state_.bg_panel_open = true;
  mw::MeetView v;
  v.background = {2, ""};
  pick(v, "processor", 2);  // "Prozessor"
  pick(v, "model", 1);      // "Schnell (bisheriges Modell)"
  EXPECT_EQ(bg::processor_choice(), bg::BgProcessor::Cpu);
  EXPECT_EQ(bg::model_choice(), bg::BgModelChoice::Landscape);
  EXPECT_EQ(stored("meet-bg-processor"), "cpu");
  EXPECT_EQ(stored("meet-bg-model"), "landscape");
  app_meetrun::background_settings(v);
  EXPECT_EQ(v.processor_choice, 2) << "the panel shows the stored pick";
  EXPECT_EQ(v.model_choice, 1);

  worker = bg::start_worker(bg::default_env());
  auto fast = figures(v, 1);
  ASSERT_TRUE(fast) << "the worker gave no figures";
  EXPECT_EQ(fast->model_kind, 1);
  EXPECT_FALSE(fast->gpu_name) << *fast->gpu_name;
  auto line = mw::stats_line(*fast, std::nullopt);
  EXPECT_NE(line.find("aktiv: Prozessor"), std::string::npos) << line;
  EXPECT_NE(line.find("Modell: Schnell (bisheriges Modell)"), std::string::npos) << line;
  EXPECT_TRUE(text_of(v).find("Modell: Schnell") != std::string::npos) << "the panel shows the worker's line";

  // Back to the standard model from the window: the running worker follows.
  pick(v, "model", 0);
  auto standard = figures(v, 0);
  ASSERT_TRUE(standard);
  EXPECT_EQ(standard->model_kind, 0);
  line = mw::stats_line(*standard, std::nullopt);
  EXPECT_NE(line.find("Modell: Standard (wie im Browser)"), std::string::npos) << line;
}

}  // namespace
}  // namespace meettest
