// A file picker of our own (no native dialog here): a folder listing in which
// several files can be chosen, with Open and Cancel.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace app_session {

struct FilePicker {
  bool open = false;
  std::string title;
  std::filesystem::path folder;
  std::vector<std::filesystem::path> folders, files;  // the listing, sorted
  std::set<std::filesystem::path> chosen;
  std::string error;  // a folder that cannot be read
};

// Opens the picker in the user's home folder (else the current one).
void open_file_picker(FilePicker& p, std::string_view title);
// Lists `folder` into the picker; an unreadable folder leaves an error and an empty list.
void list_folder(FilePicker& p, const std::filesystem::path& folder);
// Draws the open picker; the chosen files in listing order once Open is pressed,
// an empty list on Cancel, none while it stays open (or is closed).
// `note` records each control's place under its name ("picker:{file}", "picker.open", "picker.cancel");
// none: the toolkit's own item list.
using NoteItem = void (*)(std::string_view name);
std::optional<std::vector<std::string>> draw_file_picker(FilePicker& p, NoteItem note = nullptr);

}  // namespace app_session
