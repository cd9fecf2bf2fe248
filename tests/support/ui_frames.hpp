// A toolkit context without a window whose frames return the text lines they
// drew, and a click on an item the widgets noted by name.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "gui/toolkit.hpp"

namespace testsupport {

struct LoggedUi {
  using Draw = std::function<void()>;
  ImGuiContext* ctx = nullptr;
  ImVec2 window;               // the frames' window; default: the display less 20
  const char* title;
  ImDrawList* draw_list = nullptr;  // the window's list of the last frame

  explicit LoggedUi(ImVec2 size = ImVec2(1100, 700), std::optional<ImVec2> window_size = std::nullopt,
                    const char* window_title = "page")
      : window(window_size.value_or(ImVec2(size.x - 20, size.y - 20))), title(window_title) {
    ctx = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = size;
    io.DeltaTime = 1.0f / 60;
    unsigned char* px;
    int w, h;
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    io.MousePos = ImVec2(-1000, -1000);
  }
  ~LoggedUi() { ImGui::DestroyContext(ctx); }
  LoggedUi(const LoggedUi&) = delete;
  LoggedUi& operator=(const LoggedUi&) = delete;

  // One frame inside the window; the trimmed lines it drew.
  std::vector<std::string> frame(const Draw& draw) {
    ImGui::SetCurrentContext(ctx);
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(window);
    ImGui::Begin(title, nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    ImGui::LogToBuffer();
    draw();
    std::string log = GImGui->LogBuffer.c_str();
    ImGui::LogFinish();
    draw_list = ImGui::GetWindowDrawList();
    ImGui::End();
    ImGui::Render();
    ui::begin_items();
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      size_t a = line.find_first_not_of(' ');
      if (a != std::string::npos) lines.push_back(line.substr(a));
    }
    return lines;
  }
  static bool has(const std::vector<std::string>& lines, std::string_view text) {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // The noted item's rectangle after two frames (layouts settle over a frame).
  std::optional<ui::ItemRect> item(const std::string& name, const Draw& draw) {
    frame(draw);
    frame(draw);
    return ui::find_item(name);
  }
  // Presses and releases the pointer on the noted item; false when it was not drawn.
  bool click(const std::string& name, const Draw& draw, int button = 0) {
    auto r = item(name, draw);
    if (!r) return false;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2((r->x0 + r->x1) / 2, (r->y0 + r->y1) / 2);
    io.MouseDown[button] = true;
    frame(draw);
    io.MouseDown[button] = false;
    frame(draw);
    io.MousePos = ImVec2(-1000, -1000);
    frame(draw);
    return true;
  }
};

}  // namespace testsupport
