// The text table against the texts the screens are written with, and the call sites
// of the sources against the table: every German literal handed to the translation
// has its English text, and every keyed text gets the values its placeholders ask for.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/i18n.hpp"
#include "app/i18n_rows.hpp"
#include "i18n_expected.hpp"
#include "test_env.hpp"

namespace {

namespace fs = std::filesystem;
using apptest::LanguageGuard;

size_t placeholders(std::string_view s) {
  size_t n = 0;
  for (auto p = s.find("{}"); p != std::string_view::npos; p = s.find("{}", p + 2)) ++n;
  return n;
}

std::string branded(std::string_view s) { return std::string(i18n::brand_text(s)); }

const i18n::I18nRow* row_of(std::string_view key) {
  for (const auto& r : i18n::rows())
    if (r.key == key) return &r;
  return nullptr;
}

TEST(TextTable, RowsReadAsTheScreensWriteThem) {
  for (const auto& want : i18n_expected::kRows) {
    const auto* row = row_of(want.key);
    ASSERT_NE(row, nullptr) << "no row " << want.key;
    std::string de = branded(row->de), en = branded(row->en);
    if (*want.de == 0) {
      EXPECT_TRUE(branded(want.en) == de || branded(want.en) == en)
          << want.key << ": \"" << want.en << "\" is neither \"" << de << "\" nor \"" << en << "\"";
      continue;
    }
    EXPECT_EQ(de, branded(want.de)) << want.key;
    EXPECT_EQ(en, branded(want.en)) << want.key;
    EXPECT_EQ(placeholders(row->de), placeholders(want.de)) << want.key;
  }
  for (const char* key : {"dep.group", "dep.link", "dep.link_note"}) EXPECT_NE(row_of(key), nullptr) << key;
}

TEST(Literals, PairsReadAsTheScreensWriteThem) {
  const auto& map = i18n::build_literal_map();
  for (const auto& want : i18n_expected::kPairs) {
    auto it = map.find(want.de);
    if (it == map.end()) {
      ADD_FAILURE() << "no English text for \"" << want.de << "\"";
      continue;
    }
    EXPECT_EQ(branded(it->second), branded(want.en)) << want.de;
  }
}

// ---- The sources: literals and keys as the call sites hand them over.

struct Source {
  std::string path;
  std::string text;  // comments blanked, string literals kept
};

// Comments become blanks of the same length, so offsets and lines stay.
std::string blank_comments(const std::string& t) {
  std::string out = t;
  size_t i = 0, n = t.size();
  auto skip_literal = [&](char q) {
    size_t j = i + 1;
    while (j < n && t[j] != q) j += t[j] == '\\' ? 2 : 1;
    i = j + 1;
  };
  while (i < n) {
    if (t[i] == '"') {
      if (i > 0 && t[i - 1] == 'R') {  // a raw literal: R"d( … )d"
        size_t open = t.find('(', i);
        std::string end = ")" + t.substr(i + 1, open - i - 1) + "\"";
        size_t close = t.find(end, open);
        i = close == std::string::npos ? n : close + end.size();
      } else {
        skip_literal('"');
      }
    } else if (t[i] == '\'' && !(i > 0 && std::isalnum(static_cast<unsigned char>(t[i - 1])))) {
      skip_literal('\'');
    } else if (t.compare(i, 2, "//") == 0) {
      size_t e = t.find('\n', i);
      e = e == std::string::npos ? n : e;
      for (size_t k = i; k < e; ++k) out[k] = ' ';
      i = e;
    } else if (t.compare(i, 2, "/*") == 0) {
      size_t e = t.find("*/", i);
      e = e == std::string::npos ? n : e + 2;
      for (size_t k = i; k < e; ++k)
        if (out[k] != '\n') out[k] = ' ';
      i = e;
    } else {
      ++i;
    }
  }
  return out;
}

const std::vector<Source>& sources() {
  static const std::vector<Source> all = [] {
    std::vector<Source> v;
    const fs::path root = ONDARA_SOURCE_DIR;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const auto rel = fs::relative(e.path(), root).string();
      const auto ext = e.path().extension();
      if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
      if (rel.starts_with("build") || rel.starts_with("tests/") || rel.starts_with(".") ||
          rel.starts_with("app/i18n"))
        continue;
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      v.push_back({rel, blank_comments(ss.str())});
    }
    return v;
  }();
  return all;
}

size_t line_of(const std::string& t, size_t at) { return 1 + std::count(t.begin(), t.begin() + long(at), '\n'); }

// The text from `at` up to the end of the first argument of a call (a comma or the
// closing parenthesis at depth 0).
std::string first_argument(const std::string& t, size_t at) {
  int depth = 0;
  for (size_t j = at; j < t.size(); ++j) {
    char c = t[j];
    if (c == '"') {
      ++j;
      while (j < t.size() && t[j] != '"') j += t[j] == '\\' ? 2 : 1;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') {
      if (depth == 0) return t.substr(at, j - at);
      --depth;
    }
    if (c == ',' && depth == 0) return t.substr(at, j - at);
  }
  return t.substr(at);
}

std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The texts of the string literals in an expression; adjacent literals are one text.
// Literals inside a keyed lookup tr("…") are keys, not texts.
std::vector<std::string> literals_in(std::string expr) {
  static const std::regex keyed(R"re(\btr\(\s*"[^"]*"\s*\))re");
  expr = std::regex_replace(expr, keyed, "x");
  std::vector<std::string> out;
  bool in_group = false;
  for (size_t i = 0; i < expr.size(); ++i) {
    if (expr[i] == '"') {
      size_t j = i + 1;
      while (j < expr.size() && expr[j] != '"') j += expr[j] == '\\' ? 2 : 1;
      std::string part = unescape(std::string_view(expr).substr(i + 1, j - i - 1));
      if (in_group)
        out.back() += part;
      else
        out.push_back(part);
      in_group = true;
      i = j;
    } else if (!std::isspace(static_cast<unsigned char>(expr[i]))) {
      in_group = false;
    }
  }
  return out;
}

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Offsets of `name(` in `t` where `name` is a whole word that is not a member
// (`x.name(`, `x->name(`) or another namespace's (`other::name(`); i18n:: is allowed.
std::vector<size_t> calls_of(const std::string& t, const std::string& name) {
  std::vector<size_t> out;
  for (size_t at = t.find(name); at != std::string::npos; at = t.find(name, at + 1)) {
    size_t end = at + name.size();
    if (end < t.size() && word_char(t[end])) continue;
    if (at > 0 && (word_char(t[at - 1]) || t[at - 1] == '.' || t[at - 1] == '>')) continue;
    if (at >= 2 && t.compare(at - 2, 2, "::") == 0 && !(at >= 6 && t.compare(at - 6, 6, "i18n::") == 0)) continue;
    size_t open = t.find_first_not_of(" \n", end);
    if (open != std::string::npos && t[open] == '(') out.push_back(open + 1);
  }
  return out;
}

// The identifier that ends just before `at` (blanks and a `[]` skipped), or empty.
std::string word_before(const std::string& t, size_t at) {
  size_t e = at;
  while (e > 0 && (t[e - 1] == ' ' || t[e - 1] == '\n')) --e;
  if (e >= 2 && t.compare(e - 2, 2, "[]") == 0) e -= 2;
  while (e > 0 && t[e - 1] == ' ') --e;
  size_t b = e;
  while (b > 0 && word_char(t[b - 1])) --b;
  return t.substr(b, e - b);
}

// Named literals of a file: `kName = "…"`, `name[] = {"…", …}` and `const char* name = a ? "…" : "…"`.
std::map<std::string, std::vector<std::string>> named_literals(const std::string& t) {
  std::map<std::string, std::vector<std::string>> out;
  for (size_t at = t.find('='); at != std::string::npos; at = t.find('=', at + 1)) {
    if (at + 1 < t.size() && t[at + 1] == '=') {
      ++at;
      continue;
    }
    if (at > 0 && std::string_view("=!<>+-*/%&|^").find(t[at - 1]) != std::string_view::npos) continue;
    std::string name = word_before(t, at);
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    size_t end = at + 1;
    while (end < t.size() && t[end] != ';') {
      if (t[end] == '"') {
        ++end;
        while (end < t.size() && t[end] != '"') end += t[end] == '\\' ? 2 : 1;
      }
      ++end;
    }
    for (auto& s : literals_in(t.substr(at + 1, end - at - 1))) out[name].push_back(s);
  }
  return out;
}

// Local helpers that hand their first parameter to the translation, as
// `std::string lit(std::string_view german) { return … tr_literal(german) …; }`.
std::set<std::string> translating_helpers(const std::string& t) {
  std::set<std::string> names{"tr_literal", "tr_fmt"};
  for (const char* inner : {"tr_literal", "tr_fmt"}) {
    for (size_t open : calls_of(t, inner)) {
      std::string arg = first_argument(t, open);
      std::string param = std::regex_replace(arg, std::regex(R"re(\s)re"), "");
      if (param.empty() || !std::all_of(param.begin(), param.end(), word_char)) continue;
      // The helper's head: `name(<text type> param` within the lines before.
      size_t from = open > 400 ? open - 400 : 0;
      std::string head = t.substr(from, open - from);
      static const std::regex typed(R"re((\w+)\s*\(\s*(?:const\s+)?(?:std::string_view|std::string\s*&?|const\s+char\s*\*)\s*)re");
      std::string last;
      for (auto it = std::sregex_iterator(head.begin(), head.end(), typed); it != std::sregex_iterator(); ++it) {
        size_t after = size_t(it->position(0) + it->length(0));
        if (head.compare(after, param.size(), param) == 0 &&
            (after + param.size() >= head.size() || !word_char(head[after + param.size()])))
          last = (*it)[1];
      }
      if (!last.empty()) names.insert(last);
    }
  }
  return names;
}

struct Found {
  std::string where;
  std::string text;
};

// Every German literal handed to the literal translation, with where it is.
std::vector<Found> translated_literals() {
  std::vector<Found> out;
  static const std::regex declaration(R"re(^\s*(const\s|std::|auto\b|char\b))re");
  static const std::regex indexed(R"re((\w+)(\[\w+\])?)re");
  for (const auto& src : sources()) {
    const auto& t = src.text;
    auto named = named_literals(t);
    for (const auto& helper : translating_helpers(t)) {
      for (size_t at : calls_of(t, helper)) {
        std::string arg = first_argument(t, at);
        // A declaration of the helper itself, or a parameter handed on.
        if (std::regex_search(arg, declaration)) continue;
        auto texts = literals_in(arg);
        if (texts.empty()) {
          std::smatch m;
          std::string word = std::regex_replace(arg, std::regex(R"re(\s)re"), "");
          if (std::regex_match(word, m, indexed) && named.count(m[1])) texts = named[m[1]];
        }
        for (auto& s : texts) out.push_back({src.path + ":" + std::to_string(line_of(t, at)), s});
      }
    }
  }
  return out;
}

TEST(Literals, EveryLiteralHandedToTheTranslationHasItsEnglishText) {
  const auto& map = i18n::build_literal_map();
  auto found = translated_literals();
  // The scan sees the call sites: a handful of well-known ones must be among them.
  std::set<std::string> texts;
  for (const auto& f : found) texts.insert(f.text);
  for (const char* known : {"Verbindung erlauben?", "Steuerung pausieren", "Datei nicht lesbar: {}", "Kamera"})
    EXPECT_TRUE(texts.count(known)) << "the scan misses the call site of \"" << known << "\"";
  for (const auto& f : found) {
    if (map.count(f.text)) continue;
    // Texts without letters (separators, figures) read the same in both languages.
    if (!std::regex_search(f.text, std::regex("[A-Za-zÄÖÜäöüß]{2}"))) continue;
    ADD_FAILURE() << f.where << ": \"" << f.text << "\" has no English text";
  }
}

// ---- Keyed texts through the formatters their callers use.

struct KeyUse {
  std::string where;
  std::string key;
  int args;  // values the call site fills in; -1 when it fills in place by searching "{}"
};

// The parts of `s` between commas at depth 0, up to the parenthesis that closes the call.
std::vector<std::string> split_arguments(const std::string& s) {
  std::vector<std::string> out(1);
  int depth = 0;
  for (size_t j = 0; j < s.size(); ++j) {
    char c = s[j];
    if (c == '"') {
      size_t k = j + 1;
      while (k < s.size() && s[k] != '"') k += s[k] == '\\' ? 2 : 1;
      out.back() += s.substr(j, k - j + 1);
      j = k;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') {
      if (depth == 0) break;
      --depth;
    }
    if (c == ',' && depth == 0) {
      out.emplace_back();
      continue;
    }
    out.back() += c;
  }
  std::erase_if(out, [](const std::string& a) { return a.find_first_not_of(" \n") == std::string::npos; });
  return out;
}

// The values a filler call hands over after the text: the elements of a `{a, b}` list, or
// its further arguments; -1 when they come in a named list the scan cannot count.
int count_values(const std::string& rest) {
  auto args = split_arguments(rest);
  if (args.size() != 1) return int(args.size());
  static const std::regex braced(R"re(^\s*(?:std::vector<std::string>|std::initializer_list<[\w:]+>)?\s*\{)re");
  std::smatch m;
  if (std::regex_search(args[0], m, braced)) return int(split_arguments(args[0].substr(size_t(m.length(0)))).size());
  if (std::regex_match(args[0], std::regex(R"re(\s*[a-z_]\w*\s*)re"))) return -1;
  return 1;
}

std::vector<KeyUse> keyed_uses() {
  static const std::regex key_form(R"re([a-z]+\.[a-z0-9_.]+)re");
  static const std::regex filler(R"re((?:\b\w*fill\w*|\btr_fmt)\s*\(\s*(?:i18n::)?(?:std::string\s*\(\s*)?(?:i18n::)?$)re");
  std::vector<KeyUse> out;
  for (const auto& src : sources()) {
    const auto& t = src.text;
    for (size_t open : calls_of(t, "tr")) {
      size_t q = t.find_first_not_of(" \n", open);
      if (q == std::string::npos || t[q] != '"') continue;
      size_t qe = t.find('"', q + 1);
      std::string key = t.substr(q + 1, qe - q - 1);
      size_t close = t.find_first_not_of(" \n", qe + 1);
      if (!std::regex_match(key, key_form) || close == std::string::npos || t[close] != ')') continue;
      size_t at = open - 3;  // the "tr(" itself
      while (at > 0 && t[at] != 't') --at;
      size_t end = close + 1;
      size_t from = at > 80 ? at - 80 : 0;
      std::string before = t.substr(from, at - from);
      if (before.ends_with("i18n::")) before.resize(before.size() - 6);
      int args = 0;
      if (std::regex_search(before, filler)) {
        std::string after = t.substr(end, 2000);
        size_t skip = after.find_first_not_of(" \n)");  // the closing of std::string(
        after = after.substr(skip == std::string::npos ? after.size() : skip);
        if (!after.empty() && after[0] == ',') args = count_values(after.substr(1));
      } else {
        // A text filled in place: the lines after the lookup search it for "{}".
        std::string next = t.substr(end, 400);
        if (next.find("\"{}\"") != std::string::npos) args = -1;
      }
      out.push_back({src.path + ":" + std::to_string(line_of(t, at)), key, args});
    }
  }
  return out;
}

TEST(TextTable, EveryKeyedTextGetsTheValuesItsPlaceholdersAskFor) {
  auto uses = keyed_uses();
  ASSERT_GT(uses.size(), 100u) << "the scan finds the keyed lookups";
  for (const auto& u : uses) {
    const auto* row = row_of(u.key);
    if (!row) {
      ADD_FAILURE() << u.where << ": no row " << u.key;
      continue;
    }
    for (uint8_t lang : {i18n::kGerman, i18n::kEnglish}) {
      LanguageGuard g(lang);
      std::string_view text = i18n::tr(u.key);
      size_t wanted = placeholders(text);
      if (u.args < 0) continue;  // filled in place
      std::vector<std::string> values;
      for (int i = 0; i < u.args; ++i) values.push_back("‹" + std::to_string(i + 1) + "›");
      std::string shown = i18n::fill(text, values);
      EXPECT_EQ(shown.find("{}"), std::string::npos) << u.where << ": " << u.key << " shows \"" << shown << "\"";
      EXPECT_LE(size_t(u.args), wanted) << u.where << ": " << u.key << " drops a value: \"" << text << "\"";
    }
  }
}

// A text that says a server is unreachable, filled with a transport error's text (which
// says so itself): every such call site hands over only the error's detail.
TEST(Literals, EveryUnreachableTextTakesOnlyTheErrorsDetail) {
  int seen = 0;
  for (const auto& src : sources()) {
    const auto& t = src.text;
    for (size_t open : calls_of(t, "tr_fmt")) {
      auto texts = literals_in(first_argument(t, open));
      if (texts.empty() || !texts[0].ends_with("erreichbar: {}")) continue;
      ++seen;
      size_t comma = open + first_argument(t, open).size();
      std::string value = split_arguments(t.substr(comma + 1, 400)).front();
      if (value.find(".error()") != std::string::npos || value.find("cause") != std::string::npos) {
        EXPECT_NE(value.find("unreachable_detail"), std::string::npos)
            << src.path << ":" << line_of(t, open) << ": \"" << texts[0] << "\" with" << value;
      }
    }
  }
  EXPECT_GT(seen, 2) << "the scan finds the unreachable texts";
}

// A text that names a failure and the failure's own text must not say the same twice.
TEST(Literals, AnUnreachableServerIsSaidOnce) {
  struct Case {
    std::string_view reason, detail;
  };
  for (const auto& c : {Case{"nicht erreichbar: Could not resolve host: x", "Could not resolve host: x"},
                        Case{"Antwort unlesbar: kein UTF-8", "Antwort unlesbar: kein UTF-8"},
                        Case{"HTTP 500", "HTTP 500"}, Case{"", ""}}) {
    EXPECT_EQ(i18n::unreachable_detail(c.reason), c.detail);
    for (uint8_t lang : {i18n::kGerman, i18n::kEnglish}) {
      LanguageGuard g(lang);
      std::string shown = i18n::tr_fmt("Nicht erreichbar: {}", i18n::unreachable_detail(c.reason));
      EXPECT_EQ(shown.find("rreichbar: nicht erreichbar"), std::string::npos) << shown;
      EXPECT_EQ(shown.find("reachable: nicht erreichbar"), std::string::npos) << shown;
    }
  }
}

}  // namespace
