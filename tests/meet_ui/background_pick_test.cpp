// The background panel's processor and model picks reach the effect worker: picked in
// the window, stored by the meeting screen after the frame and read by the worker for
// its next picture, whose figures come back into the panel's statistics line; the camera
// pipeline's delay figures, measured on its clock, join that line.
#include "meet/ui/background.hpp"
#include "tests/meet_ui/harness.hpp"

#include "base/files.hpp"
#include "media/bgeffect/campipe.hpp"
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

// An encoder whose every picture takes `ms` on the test's clock.
class SlowEncoder final : public campipe::PipeEncoder {
 public:
  SlowEncoder(base::ManualClock& clock, int ms) : clock_(clock), ms_(ms) {}
  Result<std::vector<h264::H264Packet>> encode(std::span<const uint8_t>) override {
    clock_.advance(std::chrono::milliseconds(ms_));
    return std::vector<h264::H264Packet>{{std::vector<uint8_t>(8, 1), false}};
  }
  void request_keyframe() override {}
  std::string display_name() const override { return "slow"; }

 private:
  base::ManualClock& clock_;
  int ms_;
};

TEST_F(BackgroundPick, TheLineShowsTheCameraDelayOnThePipelinesClock) {
  using namespace std::chrono;
  auto clock = std::make_shared<base::ManualClock>();
  auto state = std::make_shared<campipe::PipeState>();
  state->fps = 30;
  auto camera = std::make_shared<meetcam::PictureSlot>();
  auto delivered = std::make_shared<std::atomic<uint64_t>>(0);
  auto effects = std::make_shared<bg::EffectHolder>();
  effects->worker = std::make_shared<bg::Worker>();  // composes nothing itself: the test hands its outputs in
  auto [packets, packets_rx] = base::channel<h264::H264Packet>();
  campipe::PipeInputs in;
  in.state = state;
  in.camera = camera;
  in.delivered = delivered;
  in.packets = std::move(packets);
  in.effects = effects;
  in.clock = clock;
  in.make_encoder = [&](const campipe::EncoderConfig&) -> Result<std::unique_ptr<campipe::PipeEncoder>> {
    return std::unique_ptr<campipe::PipeEncoder>(std::make_unique<SlowEncoder>(*clock, 6));
  };
  state->push(campipe::Configure{{}, 4, 2, 30, 1'000'000});
  campipe::Pipeline pipe(in);
  // A second of pictures every 40 ms: taken by the camera `age` ms before the pipeline has
  // them (directly, or as the effect's output for them), then 6 ms to encode.
  auto second_of_pictures = [&](bool effect, int age) {
    for (int i = 0; i <= 25; ++i) {
      clock->advance(milliseconds(34));
      const auto taken = clock->now() - milliseconds(age);
      if (effect) {
        bg::EffectOutput o;
        o.nv12.assign(12, 90);
        o.captured = taken;
        o.width = 4;
        o.height = 2;
        effects->worker->publish(std::move(o));
      } else {
        camera->put(meetcam::CameraPicture{std::vector<uint8_t>(12, 90), taken, 4, 2});
      }
      ++*delivered;
      pipe.turn();
    }
  };
  bg::catalog::store_state({});
  second_of_pictures(false, 14);
  bg::catalog::store_state({2, ""});
  second_of_pictures(true, 34);
  EXPECT_EQ(state->frames_sent, 52u);

  bg::EffectStats figures;
  figures.model = "bundled-general";
  figures.compose_ms = 12.5f;
  figures.output_fps = 25;
  bg::publish_stats(figures);
  mw::MeetView v;
  v.background = {2, ""};
  app_meetrun::background_settings(v);
  ASSERT_TRUE(v.camera_timing);
  EXPECT_EQ(v.camera_timing->delay_ms, 40);
  EXPECT_EQ(v.camera_timing->delay_plain_ms, 20);
  EXPECT_EQ(v.camera_timing->camera_fps, 25);
  EXPECT_EQ(v.camera_timing->sent_fps, 25);
  const std::string figure = "Verzögerung 40 ms (ohne Hintergrund 20 ms) · Kamera 25 → gesendet 25 fps";
  EXPECT_TRUE(mw::stats_line(*v.effect_stats, v.camera_timing).ends_with(figure))
      << mw::stats_line(*v.effect_stats, v.camera_timing);
  state_.bg_panel_open = true;
  EXPECT_NE(text_of(v).find(figure), std::string::npos) << text_of(v);
}

}  // namespace
}  // namespace meettest
