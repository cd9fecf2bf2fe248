// A toolkit context without a window for the meeting window: frames with hand-made
// views, clicks and typing through the toolkit's input record, the frame's events.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/appearance.hpp"
#include "app/gui_frame.hpp"
#include "app/i18n.hpp"
#include "meet/ui/texture.hpp"
#include "meet/ui/widgets.hpp"
#include "meet/ui/window.hpp"
#include "gui/toolkit.hpp"

namespace meettest {

namespace mw = meetwindow;

class Gui : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1000, 700);
    io.DeltaTime = 1.0f / 60;
    // Large lists need 32-bit offsets as the real renderer provides them.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    const int keys[][2] = {{ImGuiKey_Tab, 258},        {ImGuiKey_LeftArrow, 263}, {ImGuiKey_RightArrow, 262},
                           {ImGuiKey_UpArrow, 265},    {ImGuiKey_DownArrow, 264}, {ImGuiKey_Backspace, 259},
                           {ImGuiKey_Enter, 257},      {ImGuiKey_Escape, 256},    {ImGuiKey_Delete, 261},
                           {ImGuiKey_Home, 268},       {ImGuiKey_End, 269},       {ImGuiKey_A, 65},
                           {ImGuiKey_V, 86},           {ImGuiKey_C, 67}};
    for (auto& k : keys) io.KeyMap[k[0]] = k[1];
    unsigned char* px;
    int w, h;
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    io.MousePos = ImVec2(-1000, -1000);
    i18n::set_language(i18n::kGerman);
    main::apply_appearance(nullptr, dark());
  }
  void TearDown() override {
    ImGui::DestroyContext(ctx_);
    i18n::set_language(i18n::kGerman);
    main::apply_appearance(nullptr, dark());
  }

  static main::Appearance dark() {
    main::Appearance a = main::Appearance::defaults();
    a.preset = "dunkel";
    a.accent.reset();
    return a;
  }
  static main::Appearance light() {
    main::Appearance a = dark();
    a.preset = "hell";
    return a;
  }

  // One frame of the window; the text it drew, line by line.
  std::vector<std::string> frame(const mw::MeetView& view, const std::vector<main::InputEvent>& events = {}) {
    ImGui::NewFrame();
    main::Frame f;
    f.events = events;
    actions_ = mw::show(ctx_, view, state_, pictures_, &f);
    repaint_at_ = f.repaint_at;
    ImGui::EndFrame();
    ImGui::Render();
    // Every frame of every test: no two widgets of the window under one id.
    ui::begin_items();
    for (const auto& pair : ui::shared_ids()) ADD_FAILURE() << "two widgets share one id: " << pair;
    return state_.drawn.texts;
  }
  // All text of a frame in one string.
  std::string text_of(const mw::MeetView& view) {
    std::string all;
    for (auto& l : frame(view)) all += l + "\n";
    return all;
  }

  // Rectangle of the n-th button drawn under `id` in the last frame.
  std::optional<mw::Rect> button(const std::string& id, size_t n = 0) const {
    for (const auto& [name, r] : state_.drawn.buttons) {
      if (name == id && n-- == 0) return r;
    }
    return std::nullopt;
  }
  size_t button_count(const std::string& id) const {
    size_t n = 0;
    for (const auto& b : state_.drawn.buttons) n += b.first == id;
    return n;
  }

  // Moves, presses and releases over a point; returns the actions of all frames.
  mw::MeetActions click_at(const mw::MeetView& view, ImVec2 p) {
    ImGuiIO& io = ImGui::GetIO();
    mw::MeetActions all;
    auto take = [&] { all.insert(all.end(), actions_.begin(), actions_.end()); };
    io.MousePos = p;
    frame(view);
    take();
    io.MouseDown[0] = true;
    frame(view);
    take();
    io.MouseDown[0] = false;
    frame(view);
    take();
    io.MousePos = ImVec2(-1000, -1000);
    frame(view);
    take();
    return all;
  }
  mw::MeetActions click(const mw::MeetView& view, const std::string& id, size_t n = 0) {
    // New windows and dialogs settle their size within a few frames.
    for (int i = 0; i < 3; ++i) frame(view);
    auto r = button(id, n);
    EXPECT_TRUE(r.has_value()) << "no button " << id;
    if (!r) return {};
    return click_at(view, ImVec2((r->x0 + r->x1) / 2, (r->y0 + r->y1) / 2));
  }

  // Fake textures: ids only, nothing to release.
  static mw::TextureRef tex(uintptr_t id, uint32_t w, uint32_t h) { return mw::borrowed_texture(id, w, h); }

  // Vertices of the last frame's draw data in a colour.
  int vertices_in(ImU32 colour) const {
    int n = 0;
    ImDrawData* d = ImGui::GetDrawData();
    for (int l = 0; d && l < d->CmdListsCount; ++l)
      for (const auto& v : d->CmdLists[l]->VtxBuffer) n += v.col == colour;
    return n;
  }
  static ImU32 col(main::Rgba c) { return ImGui::ColorConvertFloat4ToU32(ImVec4(c[0] / 255.f, c[1] / 255.f, c[2] / 255.f, c[3] / 255.f)); }

  ImGuiContext* ctx_ = nullptr;
  mw::MeetWindowState state_;
  mw::MeetPictures pictures_;
  mw::MeetActions actions_;
  std::optional<base::Clock::time_point> repaint_at_;
};

template <class T>
std::vector<T> of_kind(const mw::MeetActions& actions) {
  std::vector<T> out;
  for (const auto& a : actions)
    if (auto* p = std::get_if<T>(&a)) out.push_back(*p);
  return out;
}

inline mw::MeetTile person(uint64_t id, std::string name, bool self = false) {
  mw::MeetTile t;
  t.number = id;
  t.name = std::move(name);
  t.is_self = self;
  return t;
}

}  // namespace meettest
