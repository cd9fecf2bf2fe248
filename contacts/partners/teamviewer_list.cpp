/*
 * Keeps the TeamViewer list as a JSON file and merges new entries into it. Reading accepts objects
 * with named fields as well as positional arrays, while writing produces only objects. Parsing is
 * all or nothing: one bad entry rejects the whole text. Merging matches by ID, fills gaps from the
 * stored entry, counts what was added or changed, and saves. Deleted entries remain in the list as
 * tombstones and are filtered out only for display.
 */
#include "contacts/partners/teamviewer_list.hpp"

#include <algorithm>

#include "app/config_dir.hpp"
#include "app/json_strict.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "contacts/friends_store.hpp"
#include "contacts/partners/partners.hpp"

namespace teamviewer {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// 16 MiB, that is 16,777,216 bytes.
constexpr uint64_t kReadCap = 16u << 20;

Status bad(const std::string& what) { return base::fail(what); }

Status text_of(const json& v, const char* key, std::string& out) {
  if (!v.is_string()) return bad(std::string(key) + " is not a text");
  out = v.get<std::string>();
  return base::ok();
}

Status number_of(const json& v, const char* key, uint64_t& out) {
  auto u = main::strict_unsigned(v);
  if (!u) return bad(std::string(key) + " is not an unsigned whole number");
  out = *u;
  return base::ok();
}

// The index is both the position in an array entry and the place in the name table, so this table,
// the switch and the table in entry_of must keep the same order.
Status field(Entry& e, size_t index, const json& v) {
  static const char* kNames[] = {"id", "name", "group", "note", "online", "seen", "at", "deleted"};
  const char* k = kNames[index];
  switch (index) {
    case 0: return text_of(v, k, e.id);
    case 1: return text_of(v, k, e.name);
    case 2: return text_of(v, k, e.group);
    case 3: return text_of(v, k, e.note);
    case 4:
      if (v.is_null()) e.online.reset();
      else if (v.is_boolean()) e.online = v.get<bool>();
      else return bad("online is neither true, false nor null");
      return base::ok();
    case 5: return number_of(v, k, e.seen);
    case 6: return number_of(v, k, e.at);
    default:
      if (!v.is_boolean()) return bad("deleted is not true or false");
      e.deleted = v.get<bool>();
      return base::ok();
  }
}

Result<Entry> entry_of(const json& j) {
  Entry e;
  if (j.is_array()) {
    // Positional form with one to eight values; the ones left out keep their defaults.
    // ["123456789", "Büro"] sets only id and name.
    if (j.empty() || j.size() > 8) return base::fail("an entry list has the wrong length");
    for (size_t i = 0; i < j.size(); ++i)
      if (auto st = field(e, i, j[i]); !st) return std::unexpected(st.error());
    return e;
  }
  if (!j.is_object()) return base::fail("an entry is not an object");
  if (!j.contains("id")) return base::fail("an entry has no id");
  static const char* kNames[] = {"id", "name", "group", "note", "online", "seen", "at", "deleted"};
  // Unknown keys are ignored and absent ones keep their defaults; a key that is present must have
  // the right type.
  for (size_t i = 0; i < 8; ++i)
    if (auto it = j.find(kNames[i]); it != j.end())
      if (auto st = field(e, i, *it); !st) return std::unexpected(st.error());
  return e;
}

bool blank(std::string_view s) { return base::trim_unicode(s).empty(); }

}  // namespace

std::filesystem::path list_file() { return app_settings::config_dir() / "teamviewer.json"; }

Result<TeamViewerList> parse_list(std::string_view text) {
  text = base::strip_boms(text);
  if (!base::is_valid_utf8(text)) return base::fail("not UTF-8");
  auto parsed = main::parse_json_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  const json* entries = nullptr;
  if (parsed->is_object()) {
    if (auto it = parsed->find("entries"); it != parsed->end()) entries = &*it;
  } else if (parsed->is_array()) {
    if (parsed->size() > 1) return base::fail("the list has too many fields");
    // In the array form the document's single element is the entries list itself, so the entries
    // sit two brackets deep.
    if (!parsed->empty()) entries = &(*parsed)[0];
  } else {
    return base::fail("the document is not an object");
  }
  TeamViewerList list;
  // A document without entries is a valid empty list, not an error.
  if (!entries) return list;
  if (!entries->is_array()) return base::fail("entries is not a list");
  for (const json& j : *entries) {
    auto e = entry_of(j);
    if (!e) return std::unexpected(e.error());
    list.entries.push_back(std::move(*e));
  }
  return list;
}

std::string list_text(const TeamViewerList& list, int indent) {
  ojson arr = ojson::array();
  for (const Entry& e : list.entries) {
    ojson o = ojson::object();
    o["id"] = e.id;
    o["name"] = e.name;
    o["group"] = e.group;
    o["note"] = e.note;
    // An unknown state is written as null, which field() reads back as no value.
    o["online"] = e.online ? ojson(*e.online) : ojson(nullptr);
    o["seen"] = e.seen;
    o["at"] = e.at;
    o["deleted"] = e.deleted;
    arr.push_back(std::move(o));
  }
  ojson doc = ojson::object();
  doc["entries"] = std::move(arr);
  // With the replace handler, invalid UTF-8 in a name becomes a replacement character; the default
  // handler would throw.
  return doc.dump(indent, ' ', false, ojson::error_handler_t::replace);
}

void save_list_to(const TeamViewerList& list, const std::filesystem::path& file) {
  (void)base::create_dirs(file.parent_path());
  (void)base::write_file_atomic(file, list_text(list));
}

void save_list(const TeamViewerList& list) { save_list_to(list, list_file()); }

TeamViewerList load_list_from(const std::filesystem::path& file) {
  auto text = base::read_file(file, kReadCap);
  if (!text) return {};
  auto list = parse_list(*text);
  // A text that does not parse gives an empty list, just like a file that cannot be read.
  return list ? std::move(*list) : TeamViewerList{};
}

TeamViewerList load_list() { return load_list_from(list_file()); }

std::optional<std::string> parse_id(std::string_view text) {
  std::string_view t = base::trim_unicode(text);
  // One leading "r" is dropped: "r123 456-789" gives "123456789".
  if (!t.empty() && (t.front() == 'r' || t.front() == 'R')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::string digits;
  for (char32_t cp : base::utf8_decode(t)) {
    // Digits are kept, and blanks, hyphens, dots and no-break spaces are skipped; another
    // character rejects the whole text.
    if (cp >= U'0' && cp <= U'9') digits += char(cp);
    else if (cp != U' ' && cp != U'-' && cp != U'.' && cp != 0xA0) return std::nullopt;
  }
  if (digits.size() < 6 || digits.size() > 12) return std::nullopt;
  return digits;
}

MergeCounts merge_entries(TeamViewerList& list, std::vector<Entry> incoming, uint64_t now) {
  MergeCounts counts;
  for (Entry& in : incoming) {
    // Stamped up front, but it reaches the list only where the incoming entry is stored.
    in.at = now;
    in.deleted = false;
    // Searches the growing list, so a second incoming entry with the same ID merges with the first
    // instead of being added twice.
    auto it = std::find_if(list.entries.begin(), list.entries.end(), [&](const Entry& e) { return e.id == in.id; });
    if (it == list.entries.end()) {
      list.entries.push_back(std::move(in));
      ++counts.added;
      continue;
    }
    // An empty field means not supplied, so an import without a notes column does not erase stored
    // notes.
    if (in.name.empty()) in.name = it->name;
    if (in.group.empty()) in.group = it->group;
    if (in.note.empty()) in.note = it->note;
    // State and time are taken over together, so seen keeps belonging to the state it was recorded
    // for.
    if (!in.online) {
      in.online = it->online;
      in.seen = it->seen;
    }
    if (it->deleted) {
      *it = std::move(in);
      // A revived tombstone counts as added. The gaps were filled before this, so it returns with
      // its old name, group and note where the import has none.
      ++counts.added;
    } else if (in.name == it->name && in.group == it->group && in.note == it->note && in.online == it->online) {
      // Nothing but the sighting is newer, so at keeps the old change time and seen never moves
      // backwards.
      it->seen = std::max(it->seen, in.seen);
    } else {
      *it = std::move(in);
      ++counts.changed;
    }
  }
  save_list(list);
  return counts;
}

MergeCounts merge_entries(TeamViewerList& list, std::vector<Entry> incoming) {
  return merge_entries(list, std::move(incoming), partners::unix_now());
}

MergeCounts merge_import(TeamViewerPanel& panel, std::vector<Entry> incoming, uint64_t now) {
  // The panel's entries are moved out for the merge, which works on a TeamViewerList, and moved
  // back afterwards.
  TeamViewerList list{std::move(panel.entries)};
  MergeCounts counts = merge_entries(list, std::move(incoming), now);
  panel.entries = std::move(list.entries);
  panel.import_open = false;
  panel.account_synced = false;
  return counts;
}

// Counts code points, not bytes, so the cut never splits a multi-byte character: four characters
// of "Büros" are "Büro", which is five bytes.
std::string first_chars(std::string_view text, size_t max_chars) {
  auto cps = base::utf8_decode(text);
  if (cps.size() <= max_chars) return std::string(text);
  cps.resize(max_chars);
  return base::utf8_encode(cps);
}

std::vector<Entry> visible_entries(const TeamViewerList& list) {
  struct Keyed {
    std::string group, label;
    Entry e;
  };
  std::vector<Keyed> keyed;
  for (const Entry& e : list.entries)
    if (!e.deleted) keyed.push_back({friends::lower_case(e.group), friends::lower_case(blank(e.name) ? e.id : e.name), e});
  // Sorts by group, then label, both lower-cased once beforehand. An empty group comes first, a
  // blank name sorts by its ID, and equal keys keep their stored order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.group != b.group) return a.group < b.group;
    return a.label < b.label;
  });
  std::vector<Entry> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.e));
  return out;
}

}  // namespace teamviewer
