// The session screen in a headless toolkit context with the program's style and
// appearance, so that its controls stand where a real window at that size has them.
#pragma once

#include <imgui.h>

#include <optional>
#include <string>

#include "app/appearance.hpp"
#include "gui/style.hpp"
#include "viewer/session_screen.hpp"

namespace testsupport {

struct StyledSession {
  ImGuiContext* ctx = ImGui::CreateContext();
  app_session::SessionView v;
  kbhook::KeyboardState keys;

  StyledSession() {
    ImGui::GetIO().IniFilename = nullptr;
    widgets::install_style(ctx);
    main::apply_appearance(ctx, main::load_appearance());
    unsigned char* px;
    int tw, th;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&px, &tw, &th);
    v.shared = app_core::make_host_state({});
    v.keys = &keys;
  }
  ~StyledSession() { ImGui::DestroyContext(ctx); }
  StyledSession(const StyledSession&) = delete;
  StyledSession& operator=(const StyledSession&) = delete;

  // One frame at this size; the pointer moves to `at` when given, its button down or up.
  void frame(int width, int height, std::optional<app_session::Point> at, bool down) {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(float(width), float(height));
    io.DeltaTime = 1.0f / 60;
    if (at) io.MousePos = ImVec2(at->x, at->y);
    io.MouseDown[0] = down;
    ImGui::NewFrame();
    app_session::show_session(v, {});
    ImGui::EndFrame();
  }
  // The centre of a named control of the last frame; none when it was not drawn.
  std::optional<app_session::Point> centre(const std::string& name) const {
    auto it = v.control_rects.find(name);
    if (it == v.control_rects.end()) return std::nullopt;
    return app_session::Point{(it->second.x0 + it->second.x1) / 2, (it->second.y0 + it->second.y1) / 2};
  }
};

}  // namespace testsupport
