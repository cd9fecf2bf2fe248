// The TeamViewer device list (teamviewer.json): entries from file, web and
// account imports; removed entries stay as tombstones so the removal syncs.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace teamviewer {

struct Entry {
  std::string id, name, group, note;
  std::optional<bool> online;  // unknown when absent
  uint64_t seen = 0;           // last import that delivered the online state
  uint64_t at = 0;             // last change on any PC
  bool deleted = false;
  bool operator==(const Entry&) const = default;
};

struct TeamViewerList {
  std::vector<Entry> entries;
};

struct Devices {
  std::vector<Entry> entries;
};
struct AccountList {
  std::vector<Entry> entries;
};
struct NotSignedIn {};
struct Failed {
  std::string text;
};
using TeamViewerResult = std::variant<Devices, AccountList, NotSignedIn, Failed>;

struct TeamViewerPanel {
  std::vector<Entry> entries;
  std::string message;
  std::string token;  // memory only
  std::optional<std::string> selected;
  std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
  struct Slot {
    std::mutex mu;
    std::optional<TeamViewerResult> value;
  };
  std::shared_ptr<Slot> result = std::make_shared<Slot>();
  bool import_open = false;
  bool account_synced = false;
};

std::filesystem::path list_file();
// Leading byte-order marks skipped; duplicate keys, wrong types, bad numbers,
// a missing id or trailing text are errors. The positional (array) form is read too.
Result<TeamViewerList> parse_list(std::string_view text);
// Pretty (indent 2) for the file; indent -1 gives the compact form the account copy takes.
std::string list_text(const TeamViewerList& list, int indent = 2);
// Silent; through teamviewer.json.tmp and a rename.
void save_list(const TeamViewerList& list);
void save_list_to(const TeamViewerList& list, const std::filesystem::path& file);
// Never fails: a missing or invalid file is an empty list.
TeamViewerList load_list();
TeamViewerList load_list_from(const std::filesystem::path& file);

// The digits of an ID such as "r 123 456 789", 6 to 12 of them.
std::optional<std::string> parse_id(std::string_view text);

struct MergeCounts {
  size_t added = 0, changed = 0;
  bool operator==(const MergeCounts&) const = default;
};
// Merges an import into `list` and saves it.
MergeCounts merge_entries(TeamViewerList& list, std::vector<Entry> incoming, uint64_t now);
MergeCounts merge_entries(TeamViewerList& list, std::vector<Entry> incoming);
// An import's merge into the panel: saved, import controls closed, account copy due again.
MergeCounts merge_import(TeamViewerPanel& panel, std::vector<Entry> incoming, uint64_t now);

// At most `max_chars` code points of a UTF-8 text.
std::string first_chars(std::string_view text, size_t max_chars);

// Live entries by (group, label) under full lower-casing, stable.
std::vector<Entry> visible_entries(const TeamViewerList& list);

}  // namespace teamviewer
