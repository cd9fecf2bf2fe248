/*
 * Lets the user walk through folders and pick several files, drawn anew each frame from the state
 * in FilePicker. open_file_picker sets the start folder, list_folder refills the listing, and
 * draw_file_picker reports a result once and closes the picker. Changing folder drops the
 * selection, so the chosen files come from one folder.
 */
#include "ui/file_picker.hpp"

#include <imgui.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "app/i18n.hpp"
#include "gui/toolkit.hpp"

namespace app_session {

namespace fs = std::filesystem;

void list_folder(FilePicker& p, const fs::path& folder) {
  p.folder = folder;
  p.folders.clear();
  p.files.clear();
  p.chosen.clear();
  p.error.clear();
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) {
    p.error = ec.message();
    return;
  }
  // The error_code overloads keep file system errors from throwing. An error partway ends the
  // listing with the entries found so far, and an entry that is neither a folder nor a regular
  // file is left out.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code tec;
    if (it->is_directory(tec))
      p.folders.push_back(it->path());
    else if (it->is_regular_file(tec))
      p.files.push_back(it->path());
  }
  std::sort(p.folders.begin(), p.folders.end());
  std::sort(p.files.begin(), p.files.end());
}

void open_file_picker(FilePicker& p, std::string_view title) {
  p.open = true;
  p.title = title;
  const char* home = std::getenv("HOME");
  std::error_code ec;
  // An unset or empty HOME falls back to the current folder.
  fs::path start = home && *home ? fs::path(home) : fs::current_path(ec);
  list_folder(p, start);
}

std::optional<std::vector<std::string>> draw_file_picker(FilePicker& p, NoteItem note) {
  if (!note) note = ui::note_item;
  if (!p.open) return std::nullopt;
  std::optional<std::vector<std::string>> result;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f), ImGuiCond_Appearing,
                          ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(560, 420), ImGuiCond_Appearing);
  std::string title = p.title + "##file_picker";
  bool keep = true;
  if (ImGui::Begin(title.c_str(), &keep, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings)) {
    ImGui::TextUnformatted(p.folder.string().c_str());
    if (!p.error.empty()) ImGui::TextDisabled("%s", p.error.c_str());
    // A click is only remembered here: list_folder clears p.folders, which the loop below is still
    // walking, and the copy keeps the path valid through that clearing.
    std::optional<fs::path> go;
    ImGui::BeginChild("##listing", ImVec2(0, -ImGui::GetFrameHeightWithSpacing()), true);
    if (p.folder.has_parent_path() && p.folder.parent_path() != p.folder && ImGui::Selectable("..", false))
      go = p.folder.parent_path();
    for (const auto& d : p.folders)
      if (ImGui::Selectable((d.filename().string() + "/").c_str(), false)) go = d;
    for (const auto& f : p.files) {
      bool on = p.chosen.count(f) != 0;
      if (ImGui::Selectable(f.filename().string().c_str(), on)) {
        if (on)
          p.chosen.erase(f);
        else
          p.chosen.insert(f);
      }
      note("picker:" + f.filename().string());
    }
    ImGui::EndChild();
    // Open needs at least one chosen file, so an empty result can only mean cancelling.
    ImGui::BeginDisabled(p.chosen.empty());
    if (ImGui::Button(std::string(i18n::tr_literal("Öffnen")).c_str())) {
      std::vector<std::string> out;
      // Walking p.files instead of the set gives the result in listing order.
      for (const auto& f : p.files)
        if (p.chosen.count(f)) out.push_back(f.string());
      result = std::move(out);
    }
    note("picker.open");
    ImGui::EndDisabled();
    ImGui::SameLine();
    if (ImGui::Button(std::string(i18n::tr_literal("Abbrechen")).c_str())) result = std::vector<std::string>{};
    note("picker.cancel");
    if (go) list_folder(p, *go);
  }
  ImGui::End();
  // Closing the window by its title bar counts as Cancel.
  if (!keep && !result) result = std::vector<std::string>{};
  if (result) p.open = false;
  return result;
}

}  // namespace app_session
