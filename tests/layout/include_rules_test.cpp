// The floors of the house, read from the build itself: every include line of the product's
// sources, in any spelling, and every link line of CMake's own target graph, each drawn as
// an arrow from one folder to another. No arrow runs to a higher floor or between media and
// transport, and no folders stand in a loop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A folder's floor; on one level, folders of different sides must not see each other.
struct Floor {
  const char* folder;  // this folder and those under it
  int level;
  const char* side = "";
};

const Floor kFloors[] = {
    {"base", 0},
    // The session messages and the web view include nothing of the tree: right on base, so
    // app/'s host state may carry the messages.
    {"proto", 1},
    {"webview", 1},
    {"platform", 2},
    {"security", 3},
    {"app", 4},
    {"gui", 5},  // the widget toolkit the windows of ui/, meet/ui and viewer/ draw with
    {"media", 6, "media"},
    {"net", 6, "transport"},
    {"webrtc", 6, "transport"},
    {"host", 7},
    {"viewer", 7},
    {"ui", 7},
    {"meet", 7},
    {"contacts", 7},
    {"account", 7},
    {"service", 7},
    {"tunnel", 7},
    {"assist", 7},
    {"update", 7},
    {"tunnel/service", 8},  // od-tunnel's entry
    {"relay", 8},
    {"diag", 8},
    {"bench", 8},
    {"fuzz", 8},
    {"ondara", 9},
};

struct Arrow {
  std::string from, to;
  std::string where;  // the first include line or link line that draws it
};

std::string generic(const fs::path& p) { return p.lexically_normal().generic_string(); }

// The folders that build a library of their own (a CMakeLists.txt), and proto/.
std::vector<std::string> library_folders(const fs::path& root) {
  std::vector<std::string> out = {"proto"};
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = generic(fs::relative(it->path(), root));
    if (it->is_directory() && (rel == "tests" || rel == "scripts" || rel.starts_with("build") || rel.starts_with("."))) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->path().filename() == "CMakeLists.txt" && it->path().parent_path() != root)
      out.push_back(generic(fs::relative(it->path().parent_path(), root)));
  }
  return out;
}

bool under(const std::string& path, const std::string& folder) {
  return path == folder || path.starts_with(folder + "/");
}

// The deepest library folder that holds `path`; none for tests, scripts and the top.
std::optional<std::string> folder_of(const std::vector<std::string>& folders, const std::string& path) {
  std::optional<std::string> best;
  for (const auto& f : folders)
    if (under(path, f) && (!best || f.size() > best->size())) best = f;
  return best;
}

const Floor* floor_of(const std::string& folder) {
  const Floor* best = nullptr;
  for (const Floor& f : kFloors)
    if (under(folder, f.folder) && (!best || std::string(f.folder).size() > std::string(best->folder).size())) best = &f;
  return best;
}

// The folder's entry in kFloors: meet/ui is part of meet/, viewer/session of viewer/.
std::string subsystem(const std::string& folder) {
  const Floor* f = floor_of(folder);
  return f ? f->folder : folder;
}

bool product_file(const fs::path& p) {
  static const std::set<std::string> kinds = {".cpp", ".hpp", ".h", ".c", ".cc", ".inc"};
  return kinds.contains(p.extension().string());
}

// Each include line of the product's sources that names a file of the tree: quoted ones
// beside the including file first, then from the top; angle brackets from the top.
std::vector<Arrow> include_arrows(const fs::path& root, const std::vector<std::string>& folders) {
  static const std::regex include(R"re(^\s*#\s*include\s*([<"])([^">]+)[">])re");
  std::vector<Arrow> out;
  for (const auto& folder : folders) {
    for (const auto& e : fs::recursive_directory_iterator(root / folder)) {
      if (!e.is_regular_file() || !product_file(e.path())) continue;
      const std::string file = generic(fs::relative(e.path(), root));
      if (folder_of(folders, file) != folder) continue;  // a deeper folder's own file
      std::ifstream in(e.path());
      std::string line;
      for (int n = 1; std::getline(in, line); ++n) {
        std::smatch m;
        if (!std::regex_search(line, m, include)) continue;
        std::vector<fs::path> tries;
        if (m[1] == "\"") tries.push_back(e.path().parent_path() / m[2].str());
        tries.push_back(root / m[2].str());
        for (const auto& t : tries) {
          if (!fs::is_regular_file(t)) continue;
          const std::string target = generic(fs::relative(t, root));
          if (auto to = folder_of(folders, target); to && *to != folder)
            out.push_back({folder, *to, file + ":" + std::to_string(n) + ": " + m[2].str()});
          break;
        }
      }
    }
  }
  return out;
}

// The library and program targets the product's CMake files declare, by the folder that declares them.
std::map<std::string, std::string> target_folders(const fs::path& root, const std::vector<std::string>& folders) {
  static const std::regex declare(
      R"re(\b(?:ondara_library|ondara_bench|ondara_fuzz|add_library|add_executable)\(\s*([A-Za-z][A-Za-z0-9_.+-]*))re");
  std::map<std::string, std::string> out;
  for (const auto& folder : folders) {
    for (const auto& e : fs::recursive_directory_iterator(root / folder)) {
      const auto name = e.path().filename().string();
      if (!e.is_regular_file() || (name != "CMakeLists.txt" && e.path().extension() != ".cmake")) continue;
      auto owner = folder_of(folders, generic(fs::relative(e.path(), root)));
      if (owner != folder) continue;
      std::ifstream in(e.path());
      std::stringstream text;
      text << in.rdbuf();
      const std::string s = text.str();
      for (std::sregex_iterator it(s.begin(), s.end(), declare), end; it != end; ++it) out[(*it)[1]] = folder;
    }
  }
  return out;
}

// CMake's own dependency graph of the product, as "from -> to" target names: a configure
// of its own in a scratch folder, so the build tree is left alone.
std::vector<std::pair<std::string, std::string>> link_lines(std::string& failure) {
  const fs::path dir = fs::temp_directory_path() / ("od-layout-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "CMakeGraphVizOptions.cmake")
      << "set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)\nset(GRAPHVIZ_GENERATE_DEPENDERS FALSE)\n";
  const fs::path dot = dir / "targets.dot";
  const std::string command = std::string("\"") + ONDARA_CMAKE_COMMAND + "\" -S \"" + ONDARA_SOURCE_DIR + "\" -B \"" +
                              dir.string() + "\" -G Ninja -DONDARA_TESTS=OFF -DONDARA_BENCH=OFF --graphviz=\"" +
                              dot.string() + "\" >\"" + (dir / "cmake.log").string() + "\" 2>&1";
  std::vector<std::pair<std::string, std::string>> out;
  if (std::system(command.c_str()) != 0 || !fs::exists(dot)) {
    std::ifstream log(dir / "cmake.log");
    std::stringstream text;
    text << log.rdbuf();
    failure = "cmake --graphviz failed: " + text.str();
  } else {
    // Each edge carries its target names in a trailing comment: "node3" -> "node7"  // od_x -> od_y.
    // An edge to a program (drawn as an egg) is a build order, such as update/ carrying
    // od-tunnel's program file, not code that one folder uses of another.
    static const std::regex edge(R"re(->.*//\s*(\S+)\s*->\s*(\S+)\s*$)re");
    static const std::regex program(R"re(label\s*=\s*"([^"]+)",\s*shape\s*=\s*egg)re");
    std::ifstream in(dot);
    std::string line;
    std::set<std::string> programs;
    std::vector<std::pair<std::string, std::string>> all;
    while (std::getline(in, line)) {
      std::smatch m;
      if (std::regex_search(line, m, edge)) all.emplace_back(m[1], m[2]);
      else if (std::regex_search(line, m, program)) programs.insert(m[1]);
    }
    for (auto& e : all)
      if (!programs.contains(e.second)) out.push_back(std::move(e));
    if (out.empty()) failure = "the target graph has no edges";
  }
  fs::remove_all(dir);
  return out;
}

struct House {
  std::vector<std::string> folders;
  std::vector<Arrow> arrows;
  std::string failure;  // when the build's graph could not be read
};

const House& house() {
  static const House h = [] {
    House h;
    const fs::path root = ONDARA_SOURCE_DIR;
    h.folders = library_folders(root);
    h.arrows = include_arrows(root, h.folders);
    const auto owners = target_folders(root, h.folders);
    for (const auto& [from, to] : link_lines(h.failure)) {
      auto a = owners.find(from), b = owners.find(to);
      if (a != owners.end() && b != owners.end() && a->second != b->second)
        h.arrows.push_back({a->second, b->second, "link: " + from + " -> " + to});
    }
    return h;
  }();
  return h;
}

// Allowed: to a lower level, or to the same level on the same side.
bool downward(const std::string& from, const std::string& to) {
  const Floor *a = floor_of(from), *b = floor_of(to);
  return a && b && (b->level < a->level || (b->level == a->level && std::string(a->side) == b->side));
}

// The arrows that close a loop: both ends in one strongly connected part of the folder graph.
std::vector<Arrow> loop_arrows(const std::vector<Arrow>& arrows) {
  std::map<std::string, std::set<std::string>> next;
  for (const auto& a : arrows) next[a.from].insert(a.to);
  auto reaches = [&](const std::string& from, const std::string& to) {
    std::set<std::string> seen;
    std::vector<std::string> todo = {from};
    while (!todo.empty()) {
      auto f = todo.back();
      todo.pop_back();
      if (f == to) return true;
      if (!seen.insert(f).second) continue;
      for (const auto& n : next[f]) todo.push_back(n);
    }
    return false;
  };
  std::vector<Arrow> out;
  std::set<std::pair<std::string, std::string>> listed;
  for (const auto& a : arrows)
    if (!listed.contains({a.from, a.to}) && reaches(a.to, a.from)) {
      listed.insert({a.from, a.to});
      out.push_back(a);
    }
  return out;
}

struct Faults {
  std::vector<Arrow> up;           // to a higher floor, or between media and transport
  std::vector<Arrow> loops;        // between library folders
  std::vector<Arrow> whole_loops;  // between subsystems: meet/ui counts as meet/, viewer/session as viewer/
};

Faults faults(const std::vector<Arrow>& arrows) {
  Faults f;
  std::set<std::pair<std::string, std::string>> listed;
  for (const auto& a : arrows)
    if (!downward(a.from, a.to) && listed.insert({a.from, a.to}).second) f.up.push_back(a);
  f.loops = loop_arrows(arrows);
  std::vector<Arrow> whole;
  for (const auto& a : arrows) {
    const std::string from = subsystem(a.from), to = subsystem(a.to);
    if (from != to) whole.push_back({from, to, a.from + " -> " + a.to + ", " + a.where});
  }
  f.whole_loops = loop_arrows(whole);
  return f;
}

std::string lines(const std::vector<Arrow>& arrows) {
  std::string out;
  for (const auto& a : arrows) out += "\n  " + a.from + " -> " + a.to + "   (" + a.where + ")";
  return out;
}

TEST(Layout, EveryFolderStandsOnAFloor) {
  std::string list;
  for (const auto& f : library_folders(ONDARA_SOURCE_DIR))
    if (!floor_of(f)) list += "\n  " + f;
  EXPECT_TRUE(list.empty()) << "folders without a floor in kFloors:" << list;
}

// One case: the target graph takes a configure of its own.
TEST(Layout, NoArrowRunsUpAcrossOrInALoop) {
  const House& h = house();
  ASSERT_EQ(h.failure, "");
  // Two arrows any build draws, one from an include line and one from a link line.
  auto drawn = [&](const char* from, const char* to, const char* kind) {
    return std::any_of(h.arrows.begin(), h.arrows.end(),
                       [&](const Arrow& a) { return a.from == from && a.to == to && a.where.starts_with(kind); });
  };
  EXPECT_TRUE(drawn("host", "app", "host/"));
  EXPECT_TRUE(drawn("host", "base", "link: od_host -> od_base"));

  const Faults f = faults(h.arrows);
  EXPECT_TRUE(f.up.empty()) << "arrows to a higher floor, or between media and transport:" << lines(f.up);
  EXPECT_TRUE(f.loops.empty()) << "arrows in a loop of folders:" << lines(f.loops);
  EXPECT_TRUE(f.whole_loops.empty()) << "arrows in a loop of subsystems:" << lines(f.whole_loops);
}

}  // namespace
