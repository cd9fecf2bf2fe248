#include "viewer/file_drop.hpp"

#include <imgui.h>

#include "app/appearance.hpp"
#include "app/i18n.hpp"
#include "app/xfer.hpp"
#include "gui/toolkit.hpp"

namespace app_session {

std::optional<std::string> handle_file_drop(app_core::HostState& shared, const std::vector<std::string>& dropped) {
  std::vector<std::string> paths;
  for (const auto& p : dropped)
    if (!p.empty()) paths.push_back(p);
  if (paths.empty()) return std::nullopt;
  // A session of either side: this PC's own viewer session, or an incoming one that this
  // process hosts (its transfers sit in the same slot while it runs); either side may send.
  auto transfers = shared.file_transfers.get();
  if (!transfers) return std::string(i18n::tr("sess.drop_none"));
  for (const auto& p : paths) transfers->send_file(p);
  std::string note(i18n::tr("sess.drop_sent"));
  if (auto at = note.find("{}"); at != std::string::npos) note.replace(at, 2, std::to_string(paths.size()));
  return note;
}

void draw_drop_hover(app_core::HostState& shared) {
  const auto p = main::theme_palette();
  bool session = shared.outgoing.with([](const auto& sender) { return sender.has_value(); });
  ImGuiViewport* vp = ImGui::GetMainViewport();
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  ImVec2 a = vp->Pos, b(vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y);
  dl->AddRectFilled(a, b, ui::u32(ui::scale(p.accent, 0.16f)));
  dl->AddRect(ImVec2(a.x + 10, a.y + 10), ImVec2(b.x - 10, b.y - 10), ui::u32(p.accent), 10, 0, 2);
  std::string_view text = i18n::tr(session ? "sess.drop" : "sess.drop_none");
  ImVec2 size = ui::text_size(text, 19);
  ImVec2 at((a.x + b.x - size.x) / 2, (a.y + b.y - size.y) / 2);
  dl->AddText(ui::font_for(ui::Family::Proportional, 19), 19, at, ui::u32(p.text), text.data(), text.data() + text.size());
}

}  // namespace app_session
