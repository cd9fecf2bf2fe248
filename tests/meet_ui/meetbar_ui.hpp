// A meeting-window toolkit context without a window: the program's fonts and
// style, fake renderer textures, input through io, draw data to inspect.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include "app/appearance.hpp"
#include "app/gui_frame.hpp"
#include "tests/support/env.hpp"
#include "gui/style.hpp"
#include "gui/toolkit.hpp"

namespace meetbartest {

class Ui {
 public:
  testsupport::TempDir cfg{"od-meetbar"};
  ImGuiContext* ctx = nullptr;
  float mouse_x = -1000, mouse_y = -1000;

  explicit Ui(float w = 1280, float h = 720, const char* preset = "dunkel") {
    setenv("VN_CONFIG", cfg.path.c_str(), 1);
    ctx = ImGui::CreateContext();
    ImGui::SetCurrentContext(ctx);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(w, h);
    io.DeltaTime = 1.0f / 60;
    static uint64_t next_id = 1000;
    main::TextureApi api;
    api.create = [](const uint8_t*, uint32_t, uint32_t) { return ++next_id; };
    api.update = [](uint64_t, const uint8_t*, uint32_t, uint32_t) {};
    api.destroy = [](uint64_t) {};
    main::set_texture_api(api);
    widgets::install_style(ctx);
    unsigned char* px;
    int tw, th;
    io.Fonts->GetTexDataAsRGBA32(&px, &tw, &th);
    set_preset(preset);
  }
  ~Ui() {
    ui::drop_textures(ctx);
    ui::forget_context(ctx);
    ImGui::DestroyContext(ctx);
    main::set_texture_api({});
  }
  Ui(const Ui&) = delete;
  Ui& operator=(const Ui&) = delete;

  void set_preset(const char* preset) {
    main::Appearance a = main::Appearance::defaults();
    a.preset = preset;
    main::apply_appearance(ctx, a);
  }

  // One frame; with `window` the body runs inside a full-size window without padding.
  void frame(const std::function<void()>& body, bool window = true) {
    ImGui::SetCurrentContext(ctx);
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(mouse_x, mouse_y);
    ImGui::NewFrame();
    if (window) {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(io.DisplaySize);
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
      ImGui::Begin("##host", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      ImGui::PopStyleVar();
    }
    body();
    if (window) ImGui::End();
    ImGui::Render();
    ui::begin_items();  // this frame's items become the ones found
  }
  // Hover, press and release at a point: three frames; `body` runs in each.
  void click(float x, float y, const std::function<void()>& body, bool window = true) {
    mouse_x = x;
    mouse_y = y;
    frame(body, window);
    ImGui::GetIO().MouseDown[0] = true;
    frame(body, window);
    ImGui::GetIO().MouseDown[0] = false;
    frame(body, window);
  }
  void away() {
    mouse_x = mouse_y = -1000;
  }
  // The centre of an item drawn in the last frame.
  std::optional<ImVec2> centre(std::string_view name) {
    auto r = ui::find_item(name);
    if (!r) return std::nullopt;
    return ImVec2((r->x0 + r->x1) / 2, (r->y0 + r->y1) / 2);
  }
  // How many vertices of the last frame carry this colour, optionally inside a rectangle.
  static size_t vertices(ImU32 colour, std::optional<ui::ItemRect> inside = std::nullopt) {
    size_t n = 0;
    ImDrawData* dd = ImGui::GetDrawData();
    for (int l = 0; l < dd->CmdListsCount; ++l) {
      for (const ImDrawVert& v : dd->CmdLists[l]->VtxBuffer) {
        if (v.col != colour) continue;
        if (inside && (v.pos.x < inside->x0 - 0.5f || v.pos.x > inside->x1 + 0.5f || v.pos.y < inside->y0 - 0.5f ||
                       v.pos.y > inside->y1 + 0.5f))
          continue;
        ++n;
      }
    }
    return n;
  }
};

}  // namespace meetbartest
