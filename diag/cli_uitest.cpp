// --uitest: the main window with demo data, every page in turn, driven by synthetic
// input through the raw-input hook; one line per page with the frames it drew.
#include <cstdio>

#include "app/gui_start.hpp"
#include "diag/cli_tools.hpp"
#include "ui/app.hpp"
#include "ui/shot.hpp"
#include "ui/style.hpp"

namespace cli_tools {
namespace {

constexpr uint32_t kFramesPerPage = 12;

struct Page {
  uint8_t page;
  const char* name;
};
constexpr Page kPages[] = {{app_core::kPageHome, "Start"},      {app_core::kPageDevices, "Geraete"},
                           {app_core::kPageFriends, "Freunde"}, {app_core::kPageMeet, "Meetings"},
                           {app_core::kPageSettings, "Einstellungen"}};

// The real App inside; this wrapper switches the page and adds the synthetic input.
class UiTestApp final : public main::WindowApp {
 public:
  UiTestApp(std::unique_ptr<app_core::App> app, std::vector<uint32_t>& drawn) : app_(std::move(app)), drawn_(drawn) {}

  void update_frame(ImGuiContext* context, main::Frame& frame) override {
    size_t step = frames_ / kFramesPerPage;
    if (step >= std::size(kPages)) {
      done_ = true;
      return;
    }
    if (frames_ % kFramesPerPage == 0) app_->page = kPages[step].page;
    app_->update_frame(context, frame);
    ++drawn_[step];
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

 private:
  std::unique_ptr<app_core::App> app_;
  std::vector<uint32_t>& drawn_;
  uint32_t frames_ = 0;
  bool done_ = false;
};

}  // namespace

int ui_test(std::shared_ptr<app_core::HostState> shared) {
  std::vector<uint32_t> drawn(std::size(kPages), 0);
  main::WindowOptions o;
  o.icon = widgets::window_icon();
  main::AppCreator create = [&](ImGuiContext* ctx) -> std::unique_ptr<main::WindowApp> {
    widgets::install_style(ctx);
    app_core::Services s = app_core::Services::real();
    s.exit_process = [](int) {};  // the test ends the window itself
    auto app = app_core::make_app(shared, false, std::nullopt, std::move(s));
    cli_session::fill_demo_pages(*app);
    return std::make_unique<UiTestApp>(std::move(app), drawn);
  };
  auto err = main::try_window_attempts(o, create, main::GuiEnv::from_environment());
  if (err) {
    std::printf("uitest: kein Fenster (%s)\n", err->c_str());
    return 1;
  }
  bool ok = true;
  for (size_t i = 0; i < std::size(kPages); ++i) {
    std::printf("Seite %s: %u Bilder\n", kPages[i].name, drawn[i]);
    ok = ok && drawn[i] == kFramesPerPage;
  }
  std::printf(ok ? "uitest: ok\n" : "uitest: FEHLER\n");
  return ok ? 0 : 1;
}

}  // namespace cli_tools
