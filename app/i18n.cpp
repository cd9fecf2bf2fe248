/*
 * Looks up texts for the active language and puts the display name in place of the internal one.
 * tr searches the key rows, tr_literal the German-to-English map, and both pass what they find
 * through brand_text. tr_fmt fills its arguments in only after that step, so inserted values are
 * never rebranded. The shared state is the language byte, the map built once, and the cache of
 * replaced texts, which is guarded by a mutex.
 */
#include "app/i18n.hpp"
#include "app/i18n_literals.hpp"
#include "app/i18n_rows.hpp"

#include <atomic>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace i18n {
namespace {

// Read afresh on each lookup, so a change affects later lookups only; texts already handed out
// keep their language.
std::atomic<uint8_t> g_language{kGerman};

constexpr std::string_view kInternalName = "Vantora";
constexpr std::string_view kDisplayName = "Brenvik Remote";

}  // namespace

void set_language(uint8_t lang) { g_language.store(lang, std::memory_order_relaxed); }
uint8_t language() { return g_language.load(std::memory_order_relaxed); }

// The size test comes first so that a tag of one byte or none is not read past its end. The match
// is case-sensitive: "en-US" gives English, "EN" gives German.
uint8_t language_from_tag(std::string_view tag) {
  return tag.size() >= 2 && tag[0] == 'e' && tag[1] == 'n' ? kEnglish : kGerman;
}

// The map holds views, not copies, so the pairs must stay in place for as long as the process
// runs. The static initialiser runs once even when several threads ask first.
const LiteralMap& build_literal_map() {
  static const LiteralMap map = [] {
    auto pairs = literal_pairs();
    LiteralMap m;
    m.reserve(pairs.size());
    // If a German text appeared twice, the later row would win.
    for (const auto& p : pairs) m.insert_or_assign(p.de, p.en);
    return m;
  }();
  return map;
}

// Scans the rows in order, so the first row with the key decides. An unknown key comes back as the
// caller's own view and skips brand_text.
std::string_view tr(std::string_view key) {
  const bool en = language() == kEnglish;
  for (const auto& row : rows()) {
    if (row.key.size() == key.size() && row.key == key) return brand_text(en ? row.en : row.de);
  }
  return key;
}

// The lookup uses the text as the caller wrote it, before brand_text, so map keys must hold the
// internal name. A German text without an entry stays German even when English is active.
std::string_view tr_literal(std::string_view german) {
  std::string_view text = german;
  if (language() == kEnglish) {
    const auto& map = build_literal_map();
    if (auto it = map.find(german); it != map.end()) text = it->second;
  }
  return brand_text(text);
}

// to_chars ignores the locale and writes no needless digits: 3.0 becomes "3" and 0.5 becomes
// "0.5".
std::string impl::float_display(double v) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, p) : std::string();
}

std::string_view unreachable_detail(std::string_view reason) {
  constexpr std::string_view kPrefix = "nicht erreichbar: ";
  if (reason.starts_with(kPrefix)) reason.remove_prefix(kPrefix.size());
  return reason;
}

// Arguments go in by position, and the search continues behind each one, so a "{}" inside an
// argument stays as it is. Surplus arguments are dropped and surplus placeholders remain: "{} /
// {}" with only "a" gives "a / {}".
std::string fill(std::string_view t, std::span<const std::string> args) {
  std::string out;
  out.reserve(t.size() + 16);
  for (const auto& arg : args) {
    auto pos = t.find("{}");
    if (pos == std::string_view::npos) break;
    out.append(t.substr(0, pos));
    out.append(arg);
    t.remove_prefix(pos + 2);
  }
  out.append(t);
  return out;
}

std::string tr_fmt(std::string_view german_template, std::span<const std::string> args) {
  return fill(tr_literal(german_template), args);
}

// Text without the internal name is returned as the caller's own view and lives only as long as
// the caller's storage. Replaced text lives in the cache instead.
std::string_view brand_text(std::string_view text) {
  if (text.find(kInternalName) == std::string_view::npos) return text;
  // Keyed by content rather than by where the text is stored: a caller's buffer
  // reused for another text must not get the old replacement back.
  static std::mutex mu;
  // Entries are never removed or changed, so a returned view stays valid after the lock is
  // released. Each distinct text containing the name adds one entry for good, so pass templates
  // here rather than filled texts, as tr_fmt does.
  static std::map<std::string, std::unique_ptr<std::string>, std::less<>> cache;
  std::lock_guard lk(mu);
  if (auto it = cache.find(text); it != cache.end()) return *it->second;
  auto s = std::make_unique<std::string>();
  std::string_view rest = text;
  // Only the source is searched, never the output, so a replacement cannot be replaced again.
  for (auto pos = rest.find(kInternalName); pos != std::string_view::npos; pos = rest.find(kInternalName)) {
    s->append(rest.substr(0, pos));
    s->append(kDisplayName);
    rest.remove_prefix(pos + kInternalName.size());
  }
  s->append(rest);
  auto& slot = cache.emplace(std::string(text), std::move(s)).first->second;
  return *slot;
}

}  // namespace i18n
