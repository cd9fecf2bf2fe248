/*
 * Keeps labelled passwords in a JSON array, sealed on disk and plain in memory. load_password_list
 * reads the file and hands its text to parse_password_list, which touches no file itself but
 * returns the entries and, if needed, a new text for the loader to write back. save_password_list
 * goes the other way and replaces the whole file from the given entries.
 */
#include "app/password_list.hpp"

#include "app/config_dir.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "security/sealed_text.hpp"
#include "security/secret_file.hpp"

namespace main {
namespace {

using nlohmann::json;

constexpr uint64_t kFileCap = 1u << 20;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw.
std::string dump(const json& j) { return j.dump(2, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::filesystem::path password_list_path() { return app_settings::config_dir() / "passwords.json"; }

std::string clean_password_label(std::string_view label) {
  std::string out;
  size_t n = 0;
  for (char32_t c : base::utf8_decode(label)) {
    if (is_control(c)) continue;
    // Only kept characters are counted, so control characters use up none of the 40 places. The
    // 41st kept character ends the loop.
    if (n++ == kMaxPasswordLabel) break;
    base::utf8_append(out, c);
  }
  return out;
}

std::string password_mask(std::string_view secret) {
  // Counts characters, not bytes: three characters give 3 bullets, twenty give 16, and an empty
  // secret still gives 1.
  size_t count = secret.empty() ? 1 : std::min<size_t>(base::utf8_decode(secret).size(), 16);
  std::string out;
  for (size_t i = 0; i < count; ++i) out += "\u2022";
  return out;
}

PasswordFileRead parse_password_list(std::string_view s) {
  PasswordFileRead out;
  if (!base::is_valid_utf8(s)) return out;
  while (s.starts_with(kBom)) s.remove_prefix(kBom.size());
  // With exceptions off, broken JSON yields a discarded value, which fails the array test below.
  json doc = json::parse(s, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return out;
  bool plain_seen = false, skipped = false;
  for (size_t i = 0; i < doc.size() && i < kMaxExtraPasswords; ++i) {
    const json& e = doc[i];
    std::string pw_text;
    if (e.is_object()) {
      if (auto it = e.find("pw"); it != e.end() && it->is_string()) pw_text = it->get<std::string>();
    }
    // Noted before opening, because the opened text no longer tells whether it was sealed in the
    // file.
    bool plain = !pw_text.empty() && !crypto::is_sealed_host_text(pw_text);
    auto pw = crypto::open_host_password(pw_text);
    if (!pw || pw->empty()) {
      // One unopened or empty password among the entries read blocks the resealing: a plain entry
      // next to one sealed elsewhere is still returned, but the file keeps its text.
      skipped = true;
      continue;
    }
    plain_seen = plain_seen || plain;
    PasswordEntry entry;
    if (auto it = e.find("label"); it != e.end() && it->is_string())
      entry.label = clean_password_label(it->get_ref<const std::string&>());
    entry.pw = std::move(*pw);
    out.entries.push_back(std::move(entry));
  }
  if (plain_seen && !skipped) {
    // Seal the plain passwords where they stand: every other element and key of
    // the file (entries beyond the tenth included) stays as it was.
    for (json& e : doc) {
      if (!e.is_object()) continue;
      auto it = e.find("pw");
      if (it == e.end() || !it->is_string()) continue;
      const auto& t = it->get_ref<const std::string&>();
      if (!t.empty() && !crypto::is_sealed_host_text(t)) *it = crypto::seal_host_password(t);
    }
    out.resealed = dump(doc);
  }
  return out;
}

std::vector<PasswordEntry> load_password_list() {
  auto text = base::read_file(password_list_path(), kFileCap);
  if (!text) return {};
  PasswordFileRead r = parse_password_list(*text);
  // A failed write is dropped: the entries are returned all the same, and the next load finds the
  // plain text and tries again.
  if (!r.resealed.empty()) (void)crypto::write_secret_file(password_list_path(), r.resealed);
  return std::move(r.entries);
}

Status save_password_list(const std::vector<PasswordEntry>& entries) {
  json arr = json::array();
  for (size_t i = 0; i < entries.size() && i < kMaxExtraPasswords; ++i) {
    if (entries[i].pw.empty()) continue;
    arr.push_back({{"label", entries[i].label}, {"pw", crypto::seal_host_password(entries[i].pw)}});
  }
  auto path = password_list_path();
  if (auto st = crypto::create_config_folder(path.parent_path()); !st) return base::context(std::move(st), "passwords.json");
  return base::context(crypto::write_secret_file(path, dump(arr)), "passwords.json");
}

}  // namespace main
