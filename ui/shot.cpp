#include "ui/shot.hpp"

#include <cstdio>

#include "app/gui_start.hpp"
#include "ui/save_screenshot.hpp"
#include "ui/style.hpp"

namespace app_friends {

void shot_step(app_core::App& app, main::Frame& frame) {
  auto& st = app.shot;
  if (!st.target) return;
  ++st.frame;
  if (st.frame == st.shot_frame) frame.send(main::ViewportCommand::Screenshot);
  if (st.frame > st.shot_frame) {
    if (const main::FramePicture* pic = frame.screenshot()) {
      bool saved = widgets::save_screenshot(pic->rgba, pic->width, pic->height, *st.target);
      // A picture that could not be written is a failure, not a success.
      if (app.services().exit_process) app.services().exit_process(saved ? 0 : 1);
      app.close_now_ = true;
      return;
    }
    if (st.frame > st.shot_frame + 150) {
      std::fputs("SHOT: kein Bild bekommen\n", stderr);
      if (app.services().exit_process) app.services().exit_process(2);
      app.close_now_ = true;
      return;
    }
  }
  frame.request_repaint();
}

}  // namespace app_friends

namespace cli_session {

namespace {

std::optional<std::string> value_after(const std::vector<std::string>& args, std::string_view name) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return std::nullopt;
}

std::optional<uint32_t> number(const std::optional<std::string>& s, uint32_t max) {
  if (!s || s->empty() || s->size() > 9) return std::nullopt;
  uint32_t v = 0;
  for (char c : *s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint32_t(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

}  // namespace

int shot_mode(const std::vector<std::string>& args, std::shared_ptr<app_core::AppShared> shared) {
  auto target = value_after(args, "--shot");
  if (!target || target->empty() || target->starts_with("--")) {
    std::fputs("--shot needs a file name\n", stderr);
    return 1;
  }
  std::optional<uint32_t> tab = number(value_after(args, "--tab"), 255);
  if (value_after(args, "--tab") && !tab) {
    std::fputs("--tab needs a page number 0..4\n", stderr);
    return 1;
  }
  std::optional<uint32_t> wait = number(value_after(args, "--shotwait"), 100000);
  auto sessiondemo = value_after(args, "--sessiondemo");
  std::optional<uint32_t> meetdemo = number(value_after(args, "--meetdemo"), 255);
  int exit_code = 2;
  main::WindowOptions o;
  o.icon = widgets::window_icon();
  main::AppCreator create = [&](ImGuiContext* ctx) -> std::unique_ptr<main::WindowApp> {
    widgets::install_style(ctx);
    app_core::Services s = app_core::Services::real();
    s.exit_process = [&exit_code](int code) { exit_code = code; };
    auto app = app_core::make_app(shared, false, std::nullopt, std::move(s));
    app->shot.target = *target;
    if (wait) app->shot.shot_frame = *wait;
    if (tab) app->page = uint8_t(*tab);
    if (sessiondemo) app->demo_name = *sessiondemo;
    if (meetdemo) app->demo_scene = uint8_t(*meetdemo);
    // Demo partner fields, so that the pages show something to look at.
    app->partner_id_input = "497628420";
    app->selected_partner = "497628420";
    return app;
  };
  auto err = main::try_window_attempts(o, create, main::GuiEnv::from_environment());
  if (err) {
    std::fprintf(stderr, "SHOT FAIL: %s\n", err->c_str());
    return 1;
  }
  return exit_code;
}

}  // namespace cli_session
