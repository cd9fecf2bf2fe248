// Each .cpp of the product has the header of its own name, and that header declares what
// the .cpp defines: a reader who finds a declaration finds its body in the file of the same
// name. What a file defines is read from its object in the build (nm), so only functions and
// data with external linkage count, not what an anonymous namespace keeps to itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tree.hpp"

namespace {

namespace fs = std::filesystem;

struct Exception {
  const char* file;
  const char* why;
};

// Sources without a header of their name.
const Exception kHeaderless[] = {
    {"ondara/main.cpp", "the process entry: ::main only"},
    {"relay/main.cpp", "the process entry: ::main only"},
    {"tunnel/service/main.cpp", "the process entry: ::main only"},
    {"platform/platform.cpp", "the library's anchor symbol, so od_platform is never empty"},
    {"net/asio_library.cpp", "Asio's and Beast's own compiled code, which their headers declare"},
};

// Sources whose definitions are declared in a header of another name: members of a class,
// which C++ declares once, with the class.
const Exception kDeclaredElsewhere[] = {
    {"relay/org_api_groups.cpp",
     "OrgApi's group and share requests and their tables; OrgApi is declared in org_api.hpp"},
    {"media/bgeffect/net_run.cpp", "Model::run and Model::input with the kernels they run; Model is declared in "
                                   "net_model.hpp, its loading is net_model.cpp"},
    {"ui/demo.cpp", "App's demo scenes; App is declared in ui/app.hpp"},
    {"ui/services_real.cpp", "Services::real, the real services behind the main window; Services is declared in "
                             "ui/app.hpp"},
};

using layout::generic;
using layout::read;

bool listed(const auto& list, const std::string& file) {
  for (const Exception& e : list)
    if (file == e.file) return true;
  return false;
}

// The product's sources, by path from the top: tests, benchmarks, fuzz targets and
// scripts are programs of their own, not modules.
std::vector<std::string> product_sources(const fs::path& root) {
  static const std::set<std::string> skip = {"tests", "bench", "fuzz", "scripts"};
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = generic(fs::relative(it->path(), root));
    if (it->is_directory() && (skip.contains(rel) || rel.starts_with("build") || rel.starts_with("."))) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && it->path().extension() == ".cpp") out.push_back(rel);
  }
  return out;
}

fs::path own_header(const fs::path& root, const std::string& source) {
  fs::path h = root / source;
  h.replace_extension(".hpp");
  if (!fs::exists(h)) h.replace_extension(".h");  // a C interface
  return h;
}

// The JSON string value of `key` at or after `from`, unescaped; `from` moves past it.
std::optional<std::string> json_string(const std::string& text, const std::string& key, size_t& from) {
  const auto at = text.find("\"" + key + "\":", from);
  if (at == std::string::npos) return std::nullopt;
  auto i = text.find('"', at + key.size() + 3);
  if (i == std::string::npos) return std::nullopt;
  std::string out;
  for (++i; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    out += text[i];
  }
  from = i;
  return out;
}

// The objects of the build by their source, from the build's compile_commands.json
// (each entry's directory, the "-o" of its command, and its file).
std::map<std::string, fs::path> objects(const fs::path& build, const fs::path& root) {
  std::map<std::string, fs::path> out;
  static const std::regex output(R"re((?:^|\s)-o\s+(\S+))re");
  const std::string text = read(build / "compile_commands.json");
  size_t at = 0;
  while (true) {
    auto directory = json_string(text, "directory", at);
    auto command = json_string(text, "command", at);
    auto file = json_string(text, "file", at);
    if (!directory || !command || !file) break;
    std::smatch o;
    if (!std::regex_search(*command, o, output)) continue;
    const auto rel = fs::path(*file).lexically_normal().lexically_relative(root);
    if (rel.empty() || generic(rel).starts_with("..")) continue;
    out[generic(rel)] = fs::path(*directory) / o[1].str();
  }
  return out;
}

// A defined symbol as the names a header would show: the function or variable and what
// qualifies it (a namespace or a class).
struct Defined {
  std::string symbol;  // demangled, as nm prints it
  std::string name, owner;
};

std::string without_template_arguments(const std::string& s) {
  std::string out;
  int depth = 0;
  for (char c : s) {
    if (c == '<') ++depth;
    else if (c == '>') --depth;
    else if (depth == 0) out += c;
  }
  return out;
}

// What the compiler makes of its own: tables, guards, thunks, and what an anonymous
// namespace or a lambda holds.
bool compiler_made(const std::string& sym) {
  for (const char* made : {"vtable for", "typeinfo", "VTT for", "guard variable", "construction vtable", "non-virtual thunk",
                           "virtual thunk", "covariant return thunk", "(anonymous namespace)", "{lambda", "_GLOBAL_"})
    if (sym.find(made) != std::string::npos) return true;
  return false;
}

std::string without_abi_tags(std::string s) {
  for (auto at = s.find("[abi:"); at != std::string::npos; at = s.find("[abi:", at)) {
    const auto end = s.find(']', at);
    s.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
  }
  return s;
}

// The names a header would show for one demangled symbol; none for ::main.
std::optional<Defined> defined(const std::string& sym) {
  std::string q = without_abi_tags(sym);
  // An operator is declared with its class; a free one with its operands.
  if (auto op = q.find("operator"); op != std::string::npos) {
    if (op < 2 || q.compare(op - 2, 2, "::") != 0) return std::nullopt;
    q = without_template_arguments(q.substr(0, op - 2));
    const auto at = q.rfind("::");
    const std::string cls = at == std::string::npos ? q : q.substr(at + 2);
    return Defined{sym, cls, cls};
  }
  q = without_template_arguments(q);
  if (auto paren = q.find('('); paren != std::string::npos) q.resize(paren);
  const auto at = q.rfind("::");
  Defined d{sym, at == std::string::npos ? q : q.substr(at + 2), ""};
  if (at != std::string::npos) {
    const std::string outer = q.substr(0, at);
    const auto at2 = outer.rfind("::");
    d.owner = at2 == std::string::npos ? outer : outer.substr(at2 + 2);
  }
  if (d.name == "main" && d.owner.empty()) return std::nullopt;
  return d;
}

// Functions and data with external linkage that each object defines; what the compiler
// emits for inline functions, templates and class data (weak, unique) is left out.
// One nm for many objects: each line then starts with the object's path.
std::map<std::string, std::vector<Defined>> defined_symbols(const std::vector<std::string>& objects,
                                                            std::string& failure) {
  std::map<std::string, std::vector<Defined>> out;
  for (size_t from = 0; from < objects.size(); from += 64) {
    std::string command = "nm -A -C --defined-only";
    for (size_t i = from; i < std::min(objects.size(), from + 64); ++i) command += " \"" + objects[i] + "\"";
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) {
      failure = "cannot run nm";
      return out;
    }
    std::string l;
    char buf[16384];
    while (std::fgets(buf, sizeof buf, p)) {
      l += buf;
      if (l.empty() || l.back() != '\n') continue;  // a longer line goes on
      l.pop_back();
      // "<object>:<address> <type> <symbol>"
      const auto colon = l.find(".o:");
      std::string rest = colon == std::string::npos ? "" : l.substr(colon + 3);
      const auto sp = rest.find(' ');
      if (sp != std::string::npos && sp + 3 <= rest.size() && rest[sp + 2] == ' ') {
        const char type = rest[sp + 1];
        const std::string sym = rest.substr(sp + 3);
        if ((type == 'T' || type == 'D' || type == 'B' || type == 'R') && !compiler_made(sym))
          if (auto d = defined(sym)) out[l.substr(0, colon + 2)].push_back(*d);
      }
      l.clear();
    }
    if (::pclose(p) != 0) failure = "nm failed: " + command;
  }
  return out;
}

bool word_in(const std::string& text, const std::string& word) {
  if (word.empty()) return false;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    const bool before = at == 0 || !ident(text[at - 1]);
    const bool after = at + word.size() == text.size() || !ident(text[at + word.size()]);
    if (before && after) return true;
  }
  return false;
}

// Whether the header names the definition: the function or variable itself, or the class
// it belongs to (a class the header only names, such as a hidden `struct Impl;`, counts).
bool declares(const std::string& header, const Defined& d) {
  if (word_in(header, d.name)) return true;
  if (d.owner.empty()) return false;
  for (const char* kind : {"class ", "struct ", "union "})
    if (word_in(header, kind + d.owner)) return true;
  return false;
}

// The headers the source includes that name the definition.
std::string declared_in(const fs::path& root, const std::string& source, const Defined& d) {
  static const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::string out;
  std::istringstream in(read(root / source));
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, include)) continue;
    for (const fs::path& p : {(root / source).parent_path() / m[1].str(), root / m[1].str()}) {
      if (!fs::is_regular_file(p)) continue;
      if (declares(read(p), d)) out += (out.empty() ? "" : ", ") + generic(fs::relative(p, root));
      break;
    }
  }
  return out.empty() ? "no header it includes" : out;
}

TEST(HeaderNames, EachSourceHasTheHeaderOfItsName) {
  const fs::path root = ONDARA_SOURCE_DIR;
  std::string missing;
  for (const auto& s : product_sources(root))
    if (!fs::exists(own_header(root, s)) && !listed(kHeaderless, s) && !listed(kDeclaredElsewhere, s))
      missing += "\n  " + s;
  EXPECT_EQ(missing, "") << "sources without a header of their name:";
  for (const Exception& e : kHeaderless) {
    EXPECT_TRUE(fs::exists(root / e.file)) << e.file << " is gone: take it off kHeaderless";
    EXPECT_FALSE(fs::exists(own_header(root, e.file))) << e.file << " has its header now: take it off kHeaderless";
  }
}

TEST(HeaderNames, EachHeaderDeclaresWhatItsSourceDefines) {
  const fs::path root = ONDARA_SOURCE_DIR;
  const auto built = objects(ONDARA_BUILD_DIR, fs::path(ONDARA_SOURCE_DIR).lexically_normal());
  std::string faults, failure;
  std::set<std::string> clean;
  std::vector<std::string> paths;
  for (const auto& s : product_sources(root))
    if (auto o = built.find(s); o != built.end()) paths.push_back(o->second.string());
  const auto symbols = defined_symbols(paths, failure);
  ASSERT_EQ(failure, "");
  size_t read_objects = 0;
  for (const auto& s : product_sources(root)) {
    const auto object = built.find(s);
    if (object == built.end()) continue;  // not part of this build
    ++read_objects;
    // X_impl.hpp: the part of X.cpp's interface that only its own folder uses.
    const fs::path header_path = own_header(root, s);
    fs::path impl_path = root / s;
    impl_path.replace_filename(impl_path.stem().string() + "_impl.hpp");
    const std::string header = (fs::exists(header_path) ? read(header_path) : "") +
                               (fs::exists(impl_path) ? "\n" + read(impl_path) : "");
    std::string own_faults;
    if (auto found = symbols.find(object->second.string()); found != symbols.end())
      for (const Defined& d : found->second) {
        if (declares(header, d)) continue;
        own_faults += "\n  " + s + ": " + d.symbol + "   declared in: " + declared_in(root, s, d);
      }
    if (own_faults.empty()) clean.insert(s);
    else if (!listed(kDeclaredElsewhere, s) && !listed(kHeaderless, s)) faults += own_faults;
  }
  // Most of the product's sources are in any build; a build folder without them reads nothing.
  ASSERT_GT(read_objects, 300u) << "the objects of " << ONDARA_BUILD_DIR << " are missing: build first";
  EXPECT_EQ(faults, "") << "definitions that the header of their source's name does not declare:";
  for (const Exception& e : kDeclaredElsewhere)
    EXPECT_FALSE(clean.contains(e.file)) << e.file << " is declared in its own header now: take it off kDeclaredElsewhere";
}

}  // namespace
