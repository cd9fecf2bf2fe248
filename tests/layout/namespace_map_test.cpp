// Namespaces are the modules' own names, so one module's
// code may sit in several folders (main:: in app/, ondara/ and others). README's Layout
// section maps each folder to the namespaces its files define; this test holds that map
// to the code both ways: a namespace a folder defines and the map leaves out fails, and
// so does one the map names that the folder no longer defines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tree.hpp"

namespace {

namespace fs = std::filesystem;

using layout::generic;
using layout::read;

// The code without comments and the contents of string and character literals.
std::string code_of(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s.compare(i, 2, "//") == 0) {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (s.compare(i, 2, "/*") == 0) {
      const auto end = s.find("*/", i + 2);
      i = end == std::string::npos ? s.size() : end + 2;
    } else if (s[i] == 'R' && i + 1 < s.size() && s[i + 1] == '"' &&
               (i == 0 || !(std::isalnum(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == '_'))) {
      const auto open = s.find('(', i + 2);
      if (open == std::string::npos) break;
      const std::string close = ")" + s.substr(i + 2, open - i - 2) + "\"";
      const auto end = s.find(close, open);
      out += "\"\"";
      i = end == std::string::npos ? s.size() : end + close.size();
    } else if (s[i] == '"' || s[i] == '\'') {
      const char q = s[i++];
      while (i < s.size() && s[i] != q && s[i] != '\n') i += s[i] == '\\' ? 2 : 1;
      ++i;
      out += q;
      out += q;
    } else {
      out += s[i++];
    }
  }
  return out;
}

bool ident(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The outermost names of the namespaces a file defines something in; a block that only
// declares classes ahead (`namespace x { struct Y; }`) defines nothing.
std::set<std::string> namespaces_of(const std::string& text) {
  static const std::regex ahead(R"re(\s*((struct|class|union|enum(\s+class)?)\s+\w+(\s*:\s*[\w:]+)?\s*;\s*)*)re");
  struct Frame {
    bool ns = false;
    std::string name;  // the namespace's own name, empty for an anonymous one
    std::string content;  // its own text, nested namespaces apart
  };
  const std::string code = code_of(text);
  std::set<std::string> out;
  std::vector<Frame> stack;
  auto content = [&]() -> std::string* {
    for (auto it = stack.rbegin(); it != stack.rend(); ++it)
      if (it->ns) return &it->content;
    return nullptr;
  };
  for (size_t i = 0; i < code.size(); ++i) {
    if (code.compare(i, 9, "namespace") == 0 && (i == 0 || !ident(code[i - 1])) && i + 9 < code.size() &&
        !ident(code[i + 9])) {
      size_t j = i + 9;
      while (j < code.size() && std::isspace(static_cast<unsigned char>(code[j]))) ++j;
      const size_t name_at = j;
      while (j < code.size() && (ident(code[j]) || code[j] == ':')) ++j;
      const std::string name = code.substr(name_at, j - name_at);
      while (j < code.size() && std::isspace(static_cast<unsigned char>(code[j]))) ++j;
      if (j < code.size() && code[j] == '{') {
        stack.push_back({true, name, ""});
        i = j;
        continue;
      }
    }
    const char c = code[i];
    if (c == '{') {
      if (auto* t = content()) *t += c;
      stack.push_back({false, "", ""});
    } else if (c == '}') {
      if (stack.empty()) continue;
      const Frame f = stack.back();
      stack.pop_back();
      if (!f.ns) {
        if (auto* t = content()) *t += c;
        continue;
      }
      if (std::regex_match(f.content, ahead)) continue;
      std::string top;
      for (const Frame& e : stack)
        if (e.ns && !e.name.empty()) {
          top = e.name;
          break;
        }
      if (top.empty()) top = f.name;
      if (!top.empty()) out.insert(top.substr(0, top.find("::")));
    } else if (auto* t = content()) {
      *t += c;
    }
  }
  return out;
}

// The product's folders: each with a CMakeLists.txt of its own, and proto/; programs
// beside the product (tests, benchmarks, fuzz targets) have none of these rules.
std::vector<std::string> product_folders(const fs::path& root) {
  static const std::set<std::string> skip = {"tests", "bench", "fuzz", "scripts"};
  std::vector<std::string> out = {"proto"};
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = generic(fs::relative(it->path(), root));
    if (it->is_directory() && (skip.contains(rel) || rel.starts_with("build") || rel.starts_with("."))) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->path().filename() == "CMakeLists.txt" && it->path().parent_path() != root)
      out.push_back(generic(fs::relative(it->path().parent_path(), root)));
  }
  return out;
}

// folder -> the namespaces its own files define (a file belongs to its deepest folder).
std::map<std::string, std::set<std::string>> namespaces_by_folder(const fs::path& root) {
  const auto folders = product_folders(root);
  std::map<std::string, std::set<std::string>> out;
  for (const auto& folder : folders) {
    out[folder];
    for (const auto& e : fs::recursive_directory_iterator(root / folder)) {
      const auto ext = e.path().extension();
      if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h")) continue;
      const std::string file = generic(fs::relative(e.path(), root));
      std::string owner;
      for (const auto& f : folders)
        if (file.starts_with(f + "/") && f.size() > owner.size()) owner = f;
      if (owner != folder) continue;
      for (const auto& ns : namespaces_of(read(e.path()))) out[folder].insert(ns);
    }
  }
  return out;
}

// README's map: rows "| `folder/` | `ns`, `ns` … |".
std::map<std::string, std::set<std::string>> readme_map(const fs::path& readme) {
  static const std::regex row(R"re(^\|\s*`([\w/]+)/`\s*\|(.*)\|\s*$)re");
  static const std::regex name(R"re(`([\w]+)::`)re");
  std::map<std::string, std::set<std::string>> out;
  std::istringstream in(read(readme));
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    const std::string cell = m[2];
    auto& names = out[m[1]];
    for (std::sregex_iterator it(cell.begin(), cell.end(), name), end; it != end; ++it) names.insert((*it)[1]);
  }
  return out;
}

std::string list(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "`" : ", `") + n + "::`";
  return out;
}

TEST(NamespaceMap, ReadsWhatAFileDefines) {
  const std::string text = R"(
namespace ahead { struct Only; class Declared; }
namespace alias = std::chrono;
namespace outer::inner { int f(); }
namespace {
int hidden() { return 1; }
}
namespace wrapped {
namespace {
const char* s = "namespace nope { int x; }";
}
}
// namespace commented { int y; }
)";
  EXPECT_EQ(namespaces_of(text), (std::set<std::string>{"outer", "wrapped"}));
}

TEST(NamespaceMap, ReadmeMapsEachFolderToTheNamespacesItDefines) {
  const fs::path root = ONDARA_SOURCE_DIR;
  const auto code = namespaces_by_folder(root);
  const auto map = readme_map(root / "README.md");
  ASSERT_FALSE(map.empty()) << "README.md has no namespace map (rows \"| `folder/` | `ns::` … |\")";
  std::string wrong, table;
  for (const auto& [folder, names] : code) {
    table += "\n| `" + folder + "/` | " + list(names) + " |";
    const auto it = map.find(folder);
    if (it == map.end()) {
      wrong += "\n  " + folder + "/ is not in the map";
      continue;
    }
    std::set<std::string> missing, stale;
    for (const auto& n : names)
      if (!it->second.contains(n)) missing.insert(n);
    for (const auto& n : it->second)
      if (!names.contains(n)) stale.insert(n);
    if (!missing.empty()) wrong += "\n  " + folder + "/ defines " + list(missing) + ", which the map leaves out";
    if (!stale.empty()) wrong += "\n  " + folder + "/ no longer defines " + list(stale);
  }
  for (const auto& [folder, names] : map)
    if (!code.contains(folder)) wrong += "\n  the map names " + folder + "/, which is not a folder of the product";
  EXPECT_EQ(wrong, "") << "README's namespace map and the code differ; the code's map:" << table;
}

}  // namespace
