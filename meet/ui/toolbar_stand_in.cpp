// Stand-in for the meeting toolbar until its own files land: the mic, camera, chat,
// settings and leave buttons with the dispatcher's effects.
#include <imgui.h>

#include "meet/ui/widgets.hpp"

namespace leiste {

void toolbar(const meetwindow::MeetView& view, meetwindow::MeetWindowState& state, meetwindow::MeetActions& actions) {
  using namespace meetwindow;
  const MeetColors c = current_colors();
  if (round_toggle(c, view.mic_muted ? "mic-off" : "mic", 30, view.mic_muted, false, "tb_mic").clicked)
    actions.push_back(act::SetMuted{!view.mic_muted});
  ImGui::SameLine();
  if (round_toggle(c, view.camera_on ? "cam" : "cam-off", 30, !view.camera_on, false, "tb_cam").clicked)
    actions.push_back(act::SetCamera{!view.camera_on});
  ImGui::SameLine();
  if (round_toggle(c, "chat", 30, false, state.side_bar_open, "tb_chat").clicked) {
    state.side_bar_open = !state.side_bar_open;
    state.side_bar_tab = SidebarTab::Chat;
  }
  ImGui::SameLine();
  if (round_toggle(c, "settings", 30, false, state.settings_open, "tb_settings").clicked)
    state.settings_open = !state.settings_open;
  ImGui::SameLine();
  if (round_toggle(c, "leave", 30, true, false, "tb_leave").clicked) actions.push_back(act::Leave{});
}

}  // namespace leiste
