#include "meet/ui/window.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include "app/gui_frame.hpp"
#include "meet/ui/widgets.hpp"
#include "ui/toolkit.hpp"

namespace meetwindow {

MeetActions show(ImGuiContext* context, const MeetView& view, MeetWindowState& state, const MeetPictures& pictures,
                 main::Frame* frame) {
  (void)frame;
  if (context) ImGui::SetCurrentContext(context);
  MeetActions actions;
  const MeetColors c = current_colors();
  state.control_view_drawn = false;
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(size);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ui::vec4(c.window_bg));
  ImGui::Begin("##meetwindow", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
  const auto rects = grid_layout({0, 0, size.x, size.y}, view.tiles.size());
  for (size_t i = 0; i < rects.size(); ++i) {
    VideoTile t = camera_tile(view.tiles[i]);
    draw_tile(rects[i], t, tile_picture(t, pictures), c);
  }
  ImGui::End();
  ImGui::PopStyleColor();
  return actions;
}

float dialog_max_height(ImGuiContext* context) {
  if (context) ImGui::SetCurrentContext(context);
  const ImGuiStyle& st = ImGui::GetStyle();
  const float heading = ui::text_size("Ag", 22, ui::Family::Head).y;
  const float widget = ImGui::GetFrameHeight();
  (void)st;
  return dialog_max_height(ImGui::GetIO().DisplaySize.y, heading, widget);
}

}  // namespace meetwindow
