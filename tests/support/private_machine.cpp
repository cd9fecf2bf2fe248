#include "tests/support/private_machine.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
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
  if (::geteuid() != 0) return true;  // without root the program cannot write these folders at all
  if (::unshare(CLONE_NEWNS) != 0) return why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno), false;
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return why = std::string("making / private: ") + std::strerror(errno), false;
  if (private_etc && !overlay("/etc", "etc", why)) return false;
  return overlay("/var/lib", "varlib", why) && overlay("/opt", "opt", why);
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
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace testsupport
