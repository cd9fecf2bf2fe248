// Importing a TeamViewer device list exported as CSV (comma, semicolon or tab),
// with or without a header row.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "contacts/partners/teamviewer_list.hpp"

namespace teamviewer {

// UTF-8 as it is, else ISO 8859-1; leading byte-order marks removed.
std::string decode_text(std::string_view bytes);
// Semicolon when it outnumbers commas, else comma; tab unless that count beats the tabs.
char choose_separator(std::string_view text);
// Records of fields; quotes may hold separators and line ends; blank records dropped.
std::vector<std::vector<std::string>> split_records(std::string_view text, char separator);
// Trimmed, fully lower-cased, only letters and digits kept.
std::string header_key(std::string_view cell);

// The entries of a device list, at most one per ID, or the message that says why there are none.
struct ImportRows {
  std::vector<Entry> entries;
  std::string message;  // set when nothing can be imported
};
ImportRows read_device_list(std::string_view bytes, uint64_t now);

// Reads, merges and saves; the outcome is the panel's message.
void import_file(TeamViewerPanel& panel, const std::filesystem::path& path, uint64_t now);
void import_file(TeamViewerPanel& panel, const std::filesystem::path& path);

}  // namespace teamviewer
