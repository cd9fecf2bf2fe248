/*
 * Turns the bytes of an exported device list into entries and merges them into the panel. The text
 * is decoded, the separator is chosen from its first line, and the records are split before the
 * columns are matched by header name. Without a recognised ID header, the column with the most
 * valid IDs is used, and the first row may then count as data. Rows without a valid ID are
 * skipped, and the panel's list is touched only when at least one entry remains.
 */
#include "contacts/partners/teamviewer_import.hpp"

#include <unicode/uchar.h>

#include <array>
#include <optional>

#include "app/i18n.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "contacts/friends_store.hpp"
#include "contacts/partners/partners.hpp"

namespace teamviewer {
namespace {

// Compared with header_key output, so aliases must be lower-case and free of blanks and
// punctuation: "TeamViewer ID" arrives as "teamviewerid". Order is priority, with the vague "id"
// last so that a more specific column wins.
constexpr std::array<std::string_view, 6> kIdAliases = {"teamviewerid", "remotecontrolid", "tvid",
                                                        "teamviewernummer", "teamviewer", "id"};
constexpr std::array<std::string_view, 13> kNameAliases = {
    "alias", "name", "displayname", "anzeigename", "computername", "computer", "devicename",
    "gerätename", "geraetename", "gerät", "gerat", "device", "hostname"};
constexpr std::array<std::string_view, 6> kGroupAliases = {"group", "groupname", "gruppe", "gruppenname", "folder", "ordner"};
constexpr std::array<std::string_view, 8> kNoteAliases = {"description", "beschreibung", "notes", "note",
                                                          "notiz", "notizen", "comment", "kommentar"};
constexpr std::array<std::string_view, 4> kOnlineAliases = {"onlinestate", "online", "status", "state"};

template <size_t N>
std::optional<size_t> find_column(const std::vector<std::string>& keys, const std::array<std::string_view, N>& aliases) {
  // Aliases are the outer loop, so their order beats the column order: with the headers
  // "Name;Alias" the name column is 1, because "alias" comes before "name" in the list.
  for (std::string_view a : aliases)
    for (size_t i = 0; i < keys.size(); ++i)
      if (keys[i] == a) return i;
  return std::nullopt;
}

// Words outside both lists, and an empty cell, give none, meaning unknown rather than offline.
std::optional<bool> online_value(std::string_view cell) {
  std::string v = friends::lower_case(base::trim_unicode(cell));
  for (const char* s : {"1", "ja", "yes", "true", "online"})
    if (v == s) return true;
  for (const char* s : {"0", "no", "nein", "false", "offline"})
    if (v == s) return false;
  return std::nullopt;
}

std::string limited(std::string_view cell, size_t max_chars) { return first_chars(base::trim_unicode(cell), max_chars); }

bool has_text(std::string_view s) { return !base::trim_unicode(s).empty(); }

// Null when the column was not found or this row is too short to have it. The pointer refers into
// row and lives no longer than it.
const std::string* cell(const std::vector<std::string>& row, std::optional<size_t> col) {
  if (!col || *col >= row.size()) return nullptr;
  return &row[*col];
}

}  // namespace

std::string decode_text(std::string_view bytes) {
  std::string text;
  if (base::is_valid_utf8(bytes)) {
    text.assign(bytes);
  } else {
    // Every byte value is its own code point in ISO 8859-1, so this branch cannot fail: byte 0xFC
    // becomes "ü".
    for (unsigned char c : bytes) base::utf8_append(text, char32_t(c));
  }
  return std::string(base::strip_boms(text));
}

char choose_separator(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t commas = 0, semis = 0, tabs = 0;
  bool quoted = false;
  for (char c : line) {
    // A doubled quote flips the state twice and so leaves it unchanged, which keeps separators
    // inside quoted headers out of the count.
    if (c == '"') quoted = !quoted;
    else if (!quoted) commas += c == ',', semis += c == ';', tabs += c == '\t';
  }
  char candidate = semis > commas ? ';' : ',';
  size_t count = std::max(commas, semis);
  // With no separator at all, 0 > 0 is false and tab is returned, so a plain one-column list stays
  // one field per line. "ID;Name;Gruppe" has two semicolons against no commas or tabs and gives a
  // semicolon.
  return count > tabs ? candidate : '\t';
}

std::vector<std::vector<std::string>> split_records(std::string_view text, char sep) {
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> record;
  std::string field;
  bool inside = false;
  auto end_record = [&] {
    record.push_back(std::move(field));
    // A moved-from string has an unspecified value, so it is cleared before it collects the next
    // field.
    field.clear();
    bool any = false;
    for (const auto& f : record) any = any || has_text(f);
    if (any) out.push_back(std::move(record));
    record.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inside) {
      if (c == '"') {
        // Two quotes inside a quoted field stand for one literal quote; skipping the second keeps
        // it from ending the field. "a ""b""" in quotes reads as a "b".
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          inside = false;
        }
      } else {
        field += c;
      }
      continue;
    }
    if (c == '\n') end_record();
    else if (c == '\r') continue;
    else if (c == '"') inside = true;
    else if (c == sep) {
      record.push_back(std::move(field));
      field.clear();
    } else field += c;
  }
  // Closes a last record that has no line end. After a final line end this record is blank and is
  // dropped.
  end_record();
  return out;
}

std::string header_key(std::string_view cell) {
  std::string lower = friends::lower_case(base::trim_unicode(cell));
  std::string out;
  for (char32_t cp : base::utf8_decode(lower)) {
    auto type = u_charType(UChar32(cp));
    bool numeric = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    // Punctuation and blanks vanish but umlauts stay, which is why the aliases list "gerätename"
    // as well as "geraetename".
    if (u_hasBinaryProperty(UChar32(cp), UCHAR_ALPHABETIC) || numeric) base::utf8_append(out, cp);
  }
  return out;
}

ImportRows read_device_list(std::string_view bytes, uint64_t now) {
  std::string text = decode_text(bytes);
  auto records = split_records(text, choose_separator(text));
  if (records.empty()) return {{}, std::string(i18n::tr_literal("Die Datei ist leer."))};
  std::vector<std::string> keys;
  for (const auto& c : records[0]) keys.push_back(header_key(c));
  auto id_col = find_column(keys, kIdAliases);
  auto name_col = find_column(keys, kNameAliases);
  auto group_col = find_column(keys, kGroupAliases);
  auto note_col = find_column(keys, kNoteAliases);
  auto online_col = find_column(keys, kOnlineAliases);
  size_t first_data = 1;
  if (!id_col) {
    // Records can differ in length, so the widest one sets how many columns are searched.
    size_t width = 0;
    for (const auto& r : records) width = std::max(width, r.size());
    size_t best = 0, best_count = 0;
    for (size_t col = 0; col < width; ++col) {
      size_t n = 0;
      for (const auto& r : records) n += col < r.size() && parse_id(r[col]).has_value();
      // The strict comparison lets the leftmost column win a tie.
      if (n > best_count) best = col, best_count = n;
    }
    if (best_count == 0)
      return {{}, std::string(i18n::tr_literal(
                      "Keine Spalte mit TeamViewer-IDs gefunden (Überschrift z. B. \"TeamViewer ID\")."))};
    id_col = best;
    const std::string* first = cell(records[0], id_col);
    // The first row is data only if its own cell in the chosen column is a valid ID. A list
    // starting with "123456789;Büro" is read from row 0, one starting with "Nummer;Ort" from row
    // 1.
    first_data = (!first || !parse_id(*first)) ? 1 : 0;
    if (!name_col) {
      // Without a name header, the first column other than the IDs that has text in some data row
      // supplies the names.
      for (size_t col = 0; col < width && !name_col; ++col) {
        if (col == best) continue;
        for (size_t r = first_data; r < records.size(); ++r)
          if (const std::string* f = cell(records[r], col); f && has_text(*f)) {
            name_col = col;
            break;
          }
      }
    }
  }
  ImportRows out;
  for (size_t r = first_data; r < records.size(); ++r) {
    const auto& row = records[r];
    const std::string* idf = cell(row, id_col);
    if (!idf) continue;
    auto id = parse_id(*idf);
    if (!id) continue;
    Entry e;
    e.id = *id;
    if (const std::string* f = cell(row, online_col)) e.online = online_value(*f);
    // Tests whether a state was read, not its value: "offline" sets the time too, while an unknown
    // state leaves 0.
    e.seen = e.online ? now : 0;
    if (const std::string* f = cell(row, name_col)) e.name = limited(*f, 80);
    if (const std::string* f = cell(row, group_col)) e.group = limited(*f, 80);
    if (const std::string* f = cell(row, note_col)) e.note = limited(*f, 500);
    e.at = now;
    // The last row for an ID wins and takes the later position in the result.
    std::erase_if(out.entries, [&](const Entry& x) { return x.id == e.id; });
    out.entries.push_back(std::move(e));
  }
  if (out.entries.empty()) out.message = std::string(i18n::tr_literal("In der Datei steht keine gültige TeamViewer-ID."));
  return out;
}

void import_file(TeamViewerPanel& panel, const std::filesystem::path& path, uint64_t now) {
  auto bytes = base::read_file(path, UINT64_MAX);
  if (!bytes) {
    panel.message = i18n::tr_fmt("Datei nicht lesbar: {}", bytes.error().text());
    return;
  }
  ImportRows rows = read_device_list(*bytes, now);
  if (rows.entries.empty()) {
    panel.message = std::move(rows.message);
    return;
  }
  // Counted before the entries are moved away. Entries that change nothing are in neither count,
  // so 5 read may show as 2 new and 1 changed.
  size_t total = rows.entries.size();
  MergeCounts counts = merge_import(panel, std::move(rows.entries), now);
  panel.message = i18n::tr_fmt("{} Einträge gelesen: {} neu, {} geändert.", total, counts.added, counts.changed);
}

void import_file(TeamViewerPanel& panel, const std::filesystem::path& path) {
  import_file(panel, path, partners::unix_now());
}

}  // namespace teamviewer
