// A GUI context without a window: frames are built and rendered to draw lists
// only, with input set by the test.
#pragma once

#include <imgui.h>

#include <functional>

namespace testsupport {

struct HeadlessUi {
  ImGuiContext* ctx;
  enum : int { kEscape = 1, kEnter = 2 };
  HeadlessUi(float w = 420, float h = 360) {
    ctx = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(w, h);
    io.DeltaTime = 1.0f / 60;
    io.KeyMap[ImGuiKey_Escape] = kEscape;
    io.KeyMap[ImGuiKey_Enter] = kEnter;
    unsigned char* px = nullptr;
    int tw = 0, th = 0;
    io.Fonts->AddFontDefault();
    io.Fonts->GetTexDataAsRGBA32(&px, &tw, &th);
  }
  ~HeadlessUi() { ImGui::DestroyContext(ctx); }
  HeadlessUi(const HeadlessUi&) = delete;
  HeadlessUi& operator=(const HeadlessUi&) = delete;

  // One frame: `body` runs inside a full-size window with inner margins of 18.
  // Returns the number of vertices drawn.
  int frame(const std::function<void()>& body) {
    ImGui::SetCurrentContext(ctx);
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(18, 18));
    ImGui::Begin("##panel", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    ImGui::PopStyleVar();
    body();
    ImGui::End();
    ImGui::Render();
    io().KeysDown[kEscape] = io().KeysDown[kEnter] = false;
    return ImGui::GetDrawData()->TotalVtxCount;
  }
  // One frame where `body` makes its own windows.
  void raw_frame(const std::function<void()>& body) {
    ImGui::SetCurrentContext(ctx);
    ImGui::NewFrame();
    body();
    ImGui::Render();
    io().KeysDown[kEscape] = io().KeysDown[kEnter] = false;
  }
  ImGuiIO& io() { return ImGui::GetIO(); }
  void mouse(float x, float y, bool down) {
    io().MousePos = ImVec2(x, y);
    io().MouseDown[0] = down;
  }
};

}  // namespace testsupport
