#include "tests/support/private_machine.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// Set for the children: a test program started by a test shares its parent's folders.
constexpr const char* kMarker = "OD_TEST_PRIVATE_MACHINE";

std::string g_scratch;
std::vector<std::string> g_mounted;

void remove_scratch() {
  for (auto it = g_mounted.rbegin(); it != g_mounted.rend(); ++it) (void)::umount2(it->c_str(), MNT_DETACH);
  std::error_code ec;
  if (!g_scratch.empty()) fs::remove_all(g_scratch, ec);
}

// Whether `p` lies in the folder `dir` (or is it).
bool within(const fs::path& p, const fs::path& dir) {
  std::error_code ec;
  fs::path a = fs::weakly_canonical(p, ec).lexically_normal(), b = fs::weakly_canonical(dir, ec).lexically_normal();
  if (b.filename().empty()) b = b.parent_path();  // "/root/" ends in an empty part
  auto [at, _] = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
  return at == b.end();
}

bool overlay(const std::string& target, const std::string& tag, std::string& why) {
  std::error_code ec;
  if (!fs::is_directory(target, ec)) return true;  // nothing there to protect; the program could not create it either
  const std::string upper = g_scratch + "/" + tag + "/upper", work = g_scratch + "/" + tag + "/work";
  fs::create_directories(upper, ec);
  fs::create_directories(work, ec);
  const std::string opts = "lowerdir=" + target + ",upperdir=" + upper + ",workdir=" + work;
  if (::mount("overlay", target.c_str(), "overlay", 0, opts.c_str()) != 0)
    return why = "overlay on " + target + ": " + std::strerror(errno), false;
  g_mounted.push_back(target);
  return true;
}

// Suites on an X display run one at a time on each of the displays scripts/test-env.sh
// started (ONDARA_TEST_DISPLAYS, space-separated); ctest hands each its slot in
// CTEST_RESOURCE_GROUP_<i>_X11 ("id:N,slots:1"). Without a slot the process keeps DISPLAY.
bool take_allotted_display(std::string& why) {
  const char* count = std::getenv("CTEST_RESOURCE_GROUP_COUNT");
  for (int i = 0, n = count ? std::atoi(count) : 0; i < n; ++i) {
    const std::string group = "CTEST_RESOURCE_GROUP_" + std::to_string(i);
    const char* type = std::getenv(group.c_str());
    if (!type || std::string(type) != "x11") continue;
    const char* alloc = std::getenv((group + "_X11").c_str());
    unsigned slot = 0;
    if (!alloc || std::sscanf(alloc, "id:%u,", &slot) != 1) return why = group + "_X11 names no slot", false;
    const char* list = std::getenv("ONDARA_TEST_DISPLAYS");
    if (!list) return slot == 0 || (why = "an X display slot without ONDARA_TEST_DISPLAYS", false);
    std::istringstream in(list);
    std::vector<std::string> displays{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
    if (slot >= displays.size()) return why = "X display slot " + std::to_string(slot) + " is not in \"" + list + "\"", false;
    ::setenv("DISPLAY", displays[slot].c_str(), 1);
  }
  return true;
}

// Runs before any thread exists: unshare(CLONE_NEWNS) refuses a threaded process.
bool enter(bool private_etc, std::string& why) {
  char tmpl[] = "/tmp/od-test-machine-XXXXXX";
  if (!::mkdtemp(tmpl)) return why = std::string("mkdtemp: ") + std::strerror(errno), false;
  g_scratch = tmpl;
  std::atexit(remove_scratch);
  if (!std::getenv("ProgramData")) {
    const std::string pd = g_scratch + "/ProgramData";
    std::error_code ec;
    fs::create_directories(pd, ec);
    ::setenv("ProgramData", pd.c_str(), 1);
  }
  // Instance guards and locks of the program's named objects live here: suites that run side
  // by side must not meet each other's.
  const std::string run = g_scratch + "/run";
  if (::mkdir(run.c_str(), 0700) != 0) return why = "mkdir " + run + ": " + std::strerror(errno), false;
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  if (!take_allotted_display(why)) return false;
  if (::geteuid() != 0) return true;  // without root the program cannot write these folders at all
  if (::unshare(CLONE_NEWNS) != 0) return why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno), false;
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return why = std::string("making / private: ") + std::strerror(errno), false;
  if (private_etc && !overlay("/etc", "etc", why)) return false;
  if (!overlay("/var/lib", "varlib", why) || !overlay("/opt", "opt", why)) return false;
  // The user's own folders (the program's settings and logs where a test names none,
  // browser profiles, downloads, desktop entries): what a test writes there goes with it.
  // Not when the tests run from inside them: their own build tree must stay writable.
  const char* home = std::getenv("HOME");
  std::error_code ec;
  const fs::path here = fs::current_path(ec), exe = fs::read_symlink("/proc/self/exe", ec);
  if (!home || !fs::path(home).is_absolute() || fs::path(home) == "/" || within(here, home) || within(exe, home))
    return true;
  return overlay(fs::weakly_canonical(home, ec).string(), "home", why);
}

bool only_listing(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--gtest_list_tests") return true;
  return false;
}

}  // namespace

int run_tests(int argc, char** argv, bool private_etc) {
  if (!only_listing(argc, argv) && !std::getenv(kMarker)) {
    std::string why;
    if (!enter(private_etc, why)) {
      // Without it a test would change the machine it runs on.
      std::fprintf(stderr, "private machine folders could not be set up: %s\n", why.c_str());
      return 1;
    }
    ::setenv(kMarker, "1", 1);
  }
  // The windows start in the locale's language and the suites read the German texts:
  // a German desktop, whatever the machine's, unless a case sets its own.
  if (const char* lang = std::getenv("LANG"); !lang || std::string_view(lang).substr(0, 2) != "de")
    ::setenv("LANG", "de_DE.UTF-8", 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace testsupport
