#include "ui/app.hpp"

#include <imgui.h>

#include "app/config_dir.hpp"
#include "base/files.hpp"

namespace app_core {

int read_view_mode() {
  auto text = base::read_file(app_settings::config_dir() / "viewer-view.txt", 64);
  if (!text) return 0;
  std::string_view s = base::trim(*text);
  if (s.empty() || s.size() > 3) return 0;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::unique_ptr<App> App::create(bool start_hidden, std::optional<std::string> setup_link) {
  auto app = std::make_unique<App>();
  app->appearance_ = main::load_appearance();
  app->view_mode_ = read_view_mode();
  app->start_hidden_ = start_hidden;
  app->setup_link_ = std::move(setup_link);
  return app;
}

void App::update(ImGuiContext* context) {
  main::FRAME_DRAWN = true;
  if (!main::theme_matches_ui(context)) main::apply_appearance(context, appearance_);
  // An empty frame: one panel over the whole window.
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->WorkPos);
  ImGui::SetNextWindowSize(vp->WorkSize);
  ImGui::Begin("##main", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  ImGui::End();
}

}  // namespace app_core

namespace main {

AppCreator create_app(bool start_hidden, std::optional<std::string> setup_link) {
  return [start_hidden, setup_link](ImGuiContext* context) -> std::unique_ptr<WindowApp> {
    auto app = app_core::App::create(start_hidden, setup_link);
    apply_appearance(context, app->appearance());
    return app;
  };
}

}  // namespace main
