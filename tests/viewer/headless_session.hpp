// A session screen in a headless toolkit context: no window, no GPU, the
// messages for the host caught in a channel.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <vector>

#include "viewer/session_screen.hpp"

namespace testsupport {

using namespace app_session;

// Keep only one alive at a time: CreateContext leaves an already current context in place, and
// everything here works on the current one.
struct Headless {
  ImGuiContext* ctx = ImGui::CreateContext();
  SessionView v;
  kbhook::KeyboardState keys;
  base::Receiver<proto::Msg> out;
  Headless() {
    ImGui::GetIO().IniFilename = nullptr;
    unsigned char* px;
    int w, h;
    // NewFrame needs a built font atlas, and no renderer builds one here; the pixels themselves
    // are not used.
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    v.shared = app_core::make_host_state({});
    v.keys = &keys;
    keys.shared = v.shared;
    auto [tx, rx] = base::channel<proto::Msg>();
    v.shared->outgoing.set(tx);
    out = std::move(rx);
  }
  ~Headless() { ImGui::DestroyContext(ctx); }
  void frame(const std::vector<InputEvent>& events = {}) {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1280, 800);
    io.DeltaTime = 1.0f / 60;
    ImGui::NewFrame();
    show_session(v, events);
    ImGui::EndFrame();
  }
  // Drains the channel, so a second call returns only what was sent since the first.
  std::vector<proto::Msg> sent() {
    std::vector<proto::Msg> m;
    while (auto x = out.try_recv()) m.push_back(*x);
    return m;
  }
  bool shown(const char* window) {
    // ImGui also finds windows of earlier frames by name, so Active decides whether this one is
    // still being drawn.
    ImGuiWindow* w = ImGui::FindWindowByName(window);
    return w && w->Active;
  }
};

}  // namespace testsupport
