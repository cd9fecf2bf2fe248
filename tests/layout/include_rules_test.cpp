// The floors of the house, read from the sources' own #include lines: the foundation
// includes nothing above it, the codecs and the transport build on the message
// vocabulary without knowing each other, the transport knows nothing of the host
// that uses it, and only the program's entry includes ondara/.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Rule {
  const char* folder;               // the files under it, sources of the product only
  std::vector<const char*> allowed;  // folders they may include; empty: any but `forbidden`
  std::vector<const char*> forbidden;
};

const Rule kRules[] = {
    {"base/", {"base/"}, {}},
    // Within the foundation: base, then platform, then security, then app.
    {"platform/", {"platform/", "base/"}, {}},
    {"security/", {"security/", "platform/", "base/"}, {}},
    {"proto/", {"proto/"}, {}},
    {"app/", {"app/", "base/", "platform/", "security/", "webview/", "proto/"}, {}},
    {"media/codec/", {}, {"net/", "viewer/", "host/", "ui/", "meet/", "ondara/"}},
    {"net/", {}, {"media/", "viewer/", "host/", "ondara/"}},
};

bool starts(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// Every "folder/…" include of `rule`'s files that the rule refuses, as file:line: include.
std::vector<std::string> offences(const fs::path& root, const Rule& rule) {
  static const std::regex include(R"re(^\s*#\s*include\s+"([a-z_]+/[^"]+)")re");
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root / rule.folder)) {
    const auto ext = e.path().extension();
    if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    std::ifstream in(e.path());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      const std::string target = m[1];
      bool ok = true;
      if (!rule.allowed.empty())
        ok = std::any_of(rule.allowed.begin(), rule.allowed.end(), [&](const char* a) { return starts(target, a); });
      for (const char* f : rule.forbidden) ok = ok && !starts(target, f);
      if (!ok) out.push_back(fs::relative(e.path(), root).string() + ":" + std::to_string(n) + ": " + target);
    }
  }
  return out;
}

TEST(Layout, EachFloorIncludesOnlyWhatLiesBelowIt) {
  const fs::path root = ONDARA_SOURCE_DIR;
  for (const Rule& r : kRules) {
    auto found = offences(root, r);
    std::string list;
    for (const auto& f : found) list += "\n  " + f;
    EXPECT_TRUE(found.empty()) << r.folder << " includes what it must not:" << list;
  }
}

TEST(Layout, OnlyTheProgramsEntryIncludesIt) {
  const fs::path root = ONDARA_SOURCE_DIR;
  static const std::regex include(R"re(^\s*#\s*include\s+"ondara/)re");
  std::string list;
  for (const auto& top : fs::directory_iterator(root)) {
    const std::string name = top.path().filename().string();
    // The entry itself, and the tests, benchmarks and fuzz targets that may drive it.
    const bool skip = name == "ondara" || name == "tests" || name == "bench" || name == "fuzz";
    if (!top.is_directory() || skip || name.starts_with(".") || name.starts_with("build")) continue;
    for (const auto& e : fs::recursive_directory_iterator(top.path())) {
      if (!e.is_regular_file() || (e.path().extension() != ".cpp" && e.path().extension() != ".hpp")) continue;
      std::ifstream in(e.path());
      std::string line;
      for (int n = 1; std::getline(in, line); ++n)
        if (std::regex_search(line, include)) list += "\n  " + fs::relative(e.path(), root).string() + ":" + std::to_string(n);
    }
  }
  EXPECT_TRUE(list.empty()) << "subsystems include the program's entry:" << list;
}

}  // namespace
