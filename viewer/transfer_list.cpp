/*
 * Draws the transfer rows with Dear ImGui and acts on the two buttons above them. The panel reads
 * the caller's copy of the rows and touches the shared list only after drawing.
 * transfer_list_height repeats the panel's formula for the row area, so the two must change
 * together.
 */
#include "viewer/transfer_list.hpp"

#include <imgui.h>

#include <algorithm>
#include <cstdio>

#include "app/i18n.hpp"
#include "base/files.hpp"
#include "platform/browser_launch.hpp"
#include "platform/child_process.hpp"

namespace app_core {

std::string transfer_amount(uint64_t done, uint64_t size) {
  char buf[64];
  // Units of 1048576 bytes: 1572864 of 12582912 gives "1.5/12.0 MB".
  std::snprintf(buf, sizeof buf, "%.1f/%.1f MB", double(done) / 1048576.0, double(size) / 1048576.0);
  return buf;
}

void clear_finished(std::vector<TransferRow>& rows) {
  std::erase_if(rows, [](const TransferRow& r) { return r.finished || !r.error.empty(); });
}

float transfer_list_height(const std::vector<TransferRow>& rows) {
  if (rows.empty()) return 0;
  float line = ImGui::GetFrameHeightWithSpacing();
  // Button line, row area and padding. With a line of 25, three rows take 75, while ten are capped
  // at 96 and scroll.
  return line + std::min(96.0f, line * float(rows.size())) + ImGui::GetStyle().WindowPadding.y * 2;
}

void transfer_list_panel(HostState& shared, const std::vector<TransferRow>& rows) {
  bool clear = false;
  ImGui::TextUnformatted("Dateien");
  ImGui::SameLine();
  if (ImGui::Button(std::string(i18n::tr_literal("Ordner öffnen")).c_str())) app_session::open_download_folder(shared);
  ImGui::SameLine();
  if (ImGui::Button("Liste leeren")) clear = true;
  ImGui::BeginChild("##transfer_rows", ImVec2(0, std::min(96.0f, ImGui::GetFrameHeightWithSpacing() * float(rows.size()))));
  for (const TransferRow& r : rows) {
    // Scopes widget IDs by row, since the progress bars look alike to ImGui.
    ImGui::PushID(int(r.id));
    ImGui::TextUnformatted(r.incoming ? "<-" : "->");
    ImGui::SameLine();
    ImGui::TextUnformatted(r.name.c_str());
    ImGui::SameLine();
    // An error wins over finished.
    if (!r.error.empty()) {
      ImGui::TextColored(ImVec4(230 / 255.f, 120 / 255.f, 120 / 255.f, 1), "%s", r.error.c_str());
    } else if (r.finished) {
      ImGui::TextColored(ImVec4(120 / 255.f, 220 / 255.f, 120 / 255.f, 1), "fertig");
    } else {
      // Size 0 shows an empty bar instead of dividing by zero.
      float f = r.size ? std::min(1.0f, float(double(r.done) / double(r.size))) : 0.0f;
      ImGui::ProgressBar(f, ImVec2(160, 0), "");
      ImGui::SameLine();
      ImGui::TextUnformatted(transfer_amount(r.done, r.size).c_str());
    }
    ImGui::PopID();
  }
  ImGui::EndChild();
  // Filters the live list, so rows that ended after the copy was made go too.
  if (clear) shared.file_list.with([](std::vector<TransferRow>& list) { clear_finished(list); });
}

}  // namespace app_core

namespace app_session {

void open_download_folder(app_core::HostState& shared) {
  std::filesystem::path dir = shared.download_dir.get();
  (void)base::create_dirs(dir);
  // A file manager that lives on holds none of this window's streams; reaped in the background.
  if (auto pid = platform::spawn_quiet("xdg-open", {dir.string()})) platform::reap_in_background(*pid);
}

}  // namespace app_session
