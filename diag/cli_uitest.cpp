// --uitest: the main window with demo data, every page and every demo scene of the
// meeting window in turn, driven by synthetic input through the raw-input hook; one
// line per screen with the frames it drew, and a failure when a screen drew nothing.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/gui_start.hpp"
#include "diag/cli_uitest.hpp"
#include "ui/app.hpp"
#include "ui/shot.hpp"
#include "gui/style.hpp"
#include "gui/toolkit.hpp"

namespace cli_tools {
namespace {

constexpr uint32_t kFramesPerPage = 12;

// One step of the walk: a page of the main window, or a demo scene of the meeting window.
struct Step {
  std::string name;
  uint8_t page = 0;
  std::optional<uint8_t> scene;
  // What the screen must have drawn: an item of this name, or (empty) any item of the page
  // itself, beyond the navigation rail and the status line.
  std::string item;
};

std::vector<Step> walk() {
  std::vector<Step> steps = {{"Seite Start", app_core::kPageHome, {}, "field:partner"},
                             {"Seite Geraete", app_core::kPageDevices, {}, ""},
                             {"Seite Freunde", app_core::kPageFriends, {}, "friends:heading"},
                             {"Seite Meetings", app_core::kPageMeet, {}, "meet.join.button"},
                             {"Seite Einstellungen", app_core::kPageSettings, {}, ""}};
  // The meeting window's scenes show their toolbar; 14 is the meeting dialog.
  for (uint8_t n = 0; n <= 14; ++n)
    steps.push_back({"Szene " + std::to_string(n), app_core::kPageHome, n, n == 14 ? "demo:dialog" : "meet.tb.people"});
  return steps;
}

bool drew(const Step& step) {
  for (const auto& [name, rect] : ui::last_items()) {
    if (!step.item.empty() ? name == step.item : !(name.starts_with("nav:") || name.starts_with("status:")))
      return true;
  }
  return false;
}

struct Outcome {
  uint32_t frames = 0;
  bool drawn = false;
};

// The real App inside; this wrapper switches the page or scene and adds the synthetic input.
class UiTestApp final : public main::WindowApp {
 public:
  UiTestApp(std::unique_ptr<app_core::App> app, const std::vector<Step>& steps, std::vector<Outcome>& outcome)
      : app_(std::move(app)), steps_(steps), outcome_(outcome) {}

  void update_frame(ImGuiContext* context, main::Frame& frame) override {
    size_t step = frames_ / kFramesPerPage;
    if (step >= steps_.size()) {
      done_ = true;
      return;
    }
    if (frames_ % kFramesPerPage == 0) {
      app_->page = steps_[step].page;
      app_->demo.scene = steps_[step].scene;
    }
    app_->update_frame(context, frame);
    // The items of the frame before: the screen has had its first frames to settle.
    if (frames_ % kFramesPerPage == kFramesPerPage - 1) outcome_[step].drawn = drew(steps_[step]);
    ++outcome_[step].frames;
    ++frames_;
    frame.request_repaint();
  }
  void raw_input_hook(std::vector<main::InputEvent>& events) override {
    app_->raw_input_hook(events);
    // The pointer sweeps over the page and the wheel turns now and then: hover, tooltips and
    // scrolling run on every page.
    uint32_t f = frames_ % kFramesPerPage;
    events.push_back(main::PointerMoved{40.0f + float(f) * 32.0f, 60.0f + float(f) * 20.0f});
    if (f % 10 == 5) events.push_back(main::Scrolled{0.0f, f < 15 ? -1.0f : 1.0f});
  }
  bool wants_close() const override { return done_ || app_->wants_close(); }
  void attach_window(void* w) override { app_->attach_window(w); }
  void after_render() override { app_->after_render(); }
  bool reads_frame_buffer() const override { return app_->reads_frame_buffer(); }

 private:
  std::unique_ptr<app_core::App> app_;
  const std::vector<Step>& steps_;
  std::vector<Outcome>& outcome_;
  uint32_t frames_ = 0;
  bool done_ = false;
};

}  // namespace

int ui_test(std::shared_ptr<app_core::HostState> shared) {
  const std::vector<Step> steps = walk();
  std::vector<Outcome> outcome(steps.size());
  main::WindowOptions o;
  o.icon = widgets::window_icon();
  main::AppCreator create = [&](ImGuiContext* ctx) -> std::unique_ptr<main::WindowApp> {
    widgets::install_style(ctx);
    app_core::Services s = app_core::Services::real();
    s.exit_process = [](int) {};  // the test ends the window itself
    auto app = app_core::make_app(shared, false, std::nullopt, std::move(s));
    cli_session::fill_demo_pages(*app);
    return std::make_unique<UiTestApp>(std::move(app), steps, outcome);
  };
  auto err = main::try_window_attempts(o, create, main::GuiEnv::from_environment());
  if (err) {
    std::printf("uitest: kein Fenster (%s)\n", err->c_str());
    return 1;
  }
  bool ok = true;
  for (size_t i = 0; i < steps.size(); ++i) {
    std::printf("%s: %u Bilder%s\n", steps[i].name.c_str(), outcome[i].frames, outcome[i].drawn ? "" : ", nichts gezeichnet");
    ok = ok && outcome[i].frames == kFramesPerPage && outcome[i].drawn;
  }
  std::printf(ok ? "uitest: ok\n" : "uitest: FEHLER\n");
  return ok ? 0 : 1;
}

}  // namespace cli_tools
