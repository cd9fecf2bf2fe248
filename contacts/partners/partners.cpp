/*
 * Holds the address book as a plain Book and mirrors it to JSON on disk. Loading runs through
 * read_book and parse_book to parse_partner, where one wrong value rejects the whole document and
 * load_from turns to the backup. Edits go through upsert or remove, which stamp `at`; save_to then
 * refreshes the backup, reseals old secrets and writes the output of book_text. References into
 * `entries` hold only until the vector grows, is sorted or is cut.
 */
#include "contacts/partners/partners.hpp"

#include <algorithm>
#include <chrono>

#include "app/config_dir.hpp"
#include "app/id_text.hpp"
#include "app/json_strict.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "contacts/partners/sealed_secret.hpp"

namespace partners {
namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

constexpr uint64_t kReadCap = 16 * 1024 * 1024;

bool read_u64(const json& v, uint64_t& out, uint64_t max) {
  auto u = main::strict_unsigned(v, max);
  if (u) out = *u;
  return u.has_value();
}

// Absent keys keep the defaults of Partner and unknown keys are ignored, but a known key of the
// wrong type rejects the record. Only `id` is required.
std::optional<Partner> parse_partner(const json& o) {
  if (!o.is_object()) return std::nullopt;
  Partner p;
  auto id = o.find("id");
  if (id == o.end() || !id->is_string()) return std::nullopt;
  p.id = id->get<std::string>();
  for (auto it = o.begin(); it != o.end(); ++it) {
    const std::string& k = it.key();
    const json& v = it.value();
    uint64_t u = 0;
    if (k == "name" || k == "group" || k == "note") {
      if (!v.is_string()) return std::nullopt;
      (k == "name" ? p.name : k == "group" ? p.group : p.note) = v.get<std::string>();
    } else if (k == "last" || k == "seconds" || k == "at") {
      if (!read_u64(v, u, UINT64_MAX)) return std::nullopt;
      (k == "last" ? p.last : k == "seconds" ? p.seconds : p.at) = u;
    } else if (k == "count") {
      if (!read_u64(v, u, UINT32_MAX)) return std::nullopt;
      p.count = uint32_t(u);
    } else if (k == "favorite" || k == "deleted") {
      if (!v.is_boolean()) return std::nullopt;
      (k == "favorite" ? p.favorite : p.deleted) = v.get<bool>();
    } else if (k == "secret") {
      // book_text writes null for a record without a secret, so null must read back as absent and
      // not as a type error.
      if (v.is_null()) continue;
      if (!v.is_string()) return std::nullopt;
      p.secret = v.get<std::string>();
    }
  }
  return p;
}

std::optional<Book> read_book(const std::filesystem::path& path) {
  auto text = base::read_file(path, kReadCap);
  if (!text) return std::nullopt;
  return parse_book(*text);
}

}  // namespace

uint64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
  // time.
  return s < 0 ? 0 : uint64_t(s);
}

std::filesystem::path book_path() { return app_settings::config_dir() / "partners.json"; }

std::optional<Book> parse_book(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::nullopt;
  auto parsed = main::parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& j = *parsed;
  Book b;
  if (auto v = j.find("version"); v != j.end()) {
    uint64_t u = 0;
    if (!read_u64(*v, u, UINT32_MAX)) return std::nullopt;
    b.version = uint32_t(u);
  }
  if (auto e = j.find("entries"); e != j.end()) {
    if (!e->is_array()) return std::nullopt;
    for (const auto& o : *e) {
      auto p = parse_partner(o);
      // No partial list: if a bad record were skipped here, the next save would write the book
      // back without it.
      if (!p) return std::nullopt;
      b.entries.push_back(std::move(*p));
    }
  }
  return b;
}

std::string book_text(const Book& list) {
  ojson doc = ojson::object();
  doc["version"] = list.version;
  ojson entries = ojson::array();
  for (const Partner& p : list.entries) {
    ojson o = ojson::object();
    o["id"] = p.id;
    o["name"] = p.name;
    o["last"] = p.last;
    o["count"] = p.count;
    o["seconds"] = p.seconds;
    o["favorite"] = p.favorite;
    o["secret"] = p.secret ? ojson(*p.secret) : ojson(nullptr);
    o["group"] = p.group;
    o["note"] = p.note;
    o["at"] = p.at;
    o["deleted"] = p.deleted;
    entries.push_back(std::move(o));
  }
  doc["entries"] = std::move(entries);
  // Broken UTF-8 in a field is replaced; the default handler would throw, and parse_book would
  // refuse the raw bytes on the next load.
  return doc.dump(2, ' ', false, ojson::error_handler_t::replace);
}

Book load_from(const std::filesystem::path& dir) {
  auto main_file = read_book(dir / "partners.json");
  // Records win over an empty list: a valid but empty partners.json beside a backup with three
  // records yields those three. The empty book counts only when the backup offers nothing.
  if (main_file && !main_file->entries.empty()) return *main_file;
  if (auto bak = read_book(dir / "partners.bak.json"); bak && !bak->entries.empty()) return *bak;
  if (main_file) return *main_file;
  return Book{};
}

Book load() { return load_from(app_settings::config_dir()); }

namespace {

// Texts that open only under the identity-only key are sealed anew under this user's key.
Book with_resealed_secrets(const Book& list) {
  // Works on a copy, so resealed texts reach the disk while the caller's list keeps the old ones.
  Book out = list;
  for (Partner& p : out.entries) {
    if (!p.secret) continue;
    auto opened = open_secret_any(*p.secret);
    if (!opened || !opened->legacy) continue;
    if (auto fresh = seal_secret(opened->password)) p.secret = std::move(*fresh);
    std::fill(opened->password.begin(), opened->password.end(), '\0');
  }
  return out;
}

}  // namespace

void save_to(const Book& list, const std::filesystem::path& dir) {
  (void)base::create_dirs(dir);
  auto file = dir / "partners.json";
  // Tombstones count as entries, so removing the last partner still saves. Only a list without a
  // single record is held back, and only while the file still has some.
  if (list.entries.empty()) {
    if (auto old = read_book(file); old && !old->entries.empty()) return;
  }
  std::error_code ec;
  if (std::filesystem::exists(file, ec))
    std::filesystem::copy_file(file, dir / "partners.bak.json", std::filesystem::copy_options::overwrite_existing, ec);
  (void)base::write_file_atomic(file, book_text(with_resealed_secrets(list)));
}

void save(const Book& list) { save_to(list, app_settings::config_dir()); }

// Matches tombstones too: a removed partner comes back with its name, group and count instead of
// gaining a second record. The returned reference must not be used after the next insertion or
// pruning.
Partner& upsert(Book& list, std::string_view id, uint64_t now) {
  for (Partner& p : list.entries) {
    if (p.id == id) {
      p.deleted = false;
      p.at = now;
      return p;
    }
  }
  Partner p;
  p.id = std::string(id);
  p.at = now;
  list.entries.push_back(std::move(p));
  return list.entries.back();
}

Partner& upsert(Book& list, std::string_view id) { return upsert(list, id, unix_now()); }

const Partner* find(const std::vector<Partner>& entries, std::string_view id) {
  for (const Partner& p : entries)
    if (p.id == id && !p.deleted) return &p;
  return nullptr;
}

void set_name(Book& list, std::string_view id, std::string_view name) {
  // Copied before upsert, which may reallocate the entries, so `name` may itself point into the
  // list.
  std::string trimmed(base::trim_unicode(name));
  upsert(list, id).name = std::move(trimmed);
  save(list);
}

void set_group(Book& list, std::string_view id, std::string_view group) {
  std::string trimmed(base::trim_unicode(group));
  upsert(list, id).group = std::move(trimmed);
  save(list);
}

void set_secret(Book& list, std::string_view id, std::string_view password) {
  // The result is assigned even when sealing failed, so an outdated password does not survive;
  // book_connection keeps the old one in that case.
  auto sealed = seal_secret(password);
  upsert(list, id).secret = std::move(sealed);
  save(list);
}

void forget_secret(Book& list, std::string_view id) {
  upsert(list, id).secret.reset();
  save(list);
}

bool remove(Book& list, std::string_view id, uint64_t now) {
  for (auto& p : list.entries) {
    // Tombstones are passed over, so a repeated call does not renew `at` and put off their
    // pruning.
    if (p.id != id || p.deleted) continue;
    p.deleted = true;
    p.secret.reset();
    p.at = now;
    save(list);
    return true;
  }
  return false;
}

void book_connection(Book& list, std::string_view id, std::string_view password, bool remember, uint64_t now) {
  // Stays empty when there is no password to store or sealing failed; an older secret then
  // remains, unless `remember` is false, which clears it.
  std::optional<std::string> sealed;
  if (remember && !password.empty()) sealed = seal_secret(password);
  Partner& p = upsert(list, id, now);
  p.last = now;
  p.count += 1;
  if (!remember) p.secret.reset();
  else if (sealed) p.secret = std::move(sealed);
}

void add_by_hand(Book& list, std::string_view id, std::string_view name, std::string_view group,
                 std::string_view password) {
  uint64_t now = unix_now();
  book_connection(list, id, "", false, now);
  prune_tombstones(list, now);
  // Looked up afresh: pruning may have sorted or cut the entries, so a reference taken before it
  // could name another record.
  Partner& p = upsert(list, id, now);
  if (std::string_view n = base::trim_unicode(name); !n.empty()) p.name = std::string(n);
  if (std::string_view g = base::trim_unicode(group); !g.empty()) p.group = std::string(g);
  if (!password.empty()) p.secret = seal_secret(password);
  // One write: the backup still holds the file as it was before the dialog.
  save(list);
}

void record_connection(Book& list, std::string_view id, std::string_view password, bool remember) {
  uint64_t now = unix_now();
  // Booked before pruning, so `last` is already `now` when the records are ranked and the partner
  // just used sorts ahead of older ones of its kind.
  book_connection(list, id, password, remember, now);
  prune_tombstones(list, now);
  save(list);
}

void prune_tombstones(Book& list, uint64_t now) {
  // With `now` at 10,000,000 the cutoff is 4,816,000: a tombstone stamped 4,816,000 goes, one
  // stamped 4,816,001 stays. The test keeps the unsigned subtraction from wrapping when `now` is
  // small.
  uint64_t cutoff = now > kTombstoneAge ? now - kTombstoneAge : 0;
  std::erase_if(list.entries, [&](const Partner& p) { return p.deleted && p.at <= cutoff; });
  if (list.entries.size() <= kMaxPartners) return;
  // The least wanted records must end up last, because resize cuts from the end: of 203 records
  // with 5 tombstones, the 3 dropped are tombstones. Up to the limit, the order of the book is
  // left alone.
  std::stable_sort(list.entries.begin(), list.entries.end(), [](const Partner& a, const Partner& b) {
    if (a.deleted != b.deleted) return !a.deleted;
    if (a.favorite != b.favorite) return a.favorite;
    return a.last > b.last;
  });
  list.entries.resize(kMaxPartners);
}

void prune_tombstones(Book& list) { prune_tombstones(list, unix_now()); }

std::vector<Partner> live_entries(const std::vector<Partner>& entries) {
  std::vector<Partner> out;
  for (const Partner& p : entries)
    if (!p.deleted) out.push_back(p);
  std::stable_sort(out.begin(), out.end(), [](const Partner& a, const Partner& b) {
    if (a.favorite != b.favorite) return a.favorite;
    return a.last > b.last;
  });
  return out;
}

std::optional<std::string> saved_password(const std::vector<Partner>& entries, std::string_view id) {
  const Partner* p = find(entries, id);
  if (!p || !p->secret) return std::nullopt;
  return open_secret(*p->secret);
}

std::string display_name(const Partner& p) {
  // Trimming serves the test only: a name with blanks around it is returned as stored, one of
  // blanks alone gives the formatted ID.
  if (!base::trim_unicode(p.name).empty()) return p.name;
  return format_id(p.id);
}

}  // namespace partners
