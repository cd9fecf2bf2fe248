// The test main of suites that create system accounts (the tunnel service's): as root,
// the process and its children see /etc through an overlay in a mount namespace of
// their own, so useradd changes only a temporary copy and the machine keeps its users.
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

namespace {

std::string g_scratch;

void remove_scratch() {
  (void)::umount2("/etc", MNT_DETACH);
  std::error_code ec;
  if (!g_scratch.empty()) std::filesystem::remove_all(g_scratch, ec);
}

// Runs before any thread exists: unshare(CLONE_NEWNS) refuses a threaded process.
bool enter_private_etc(std::string& why) {
  char tmpl[] = "/tmp/od-test-etc-XXXXXX";
  if (!::mkdtemp(tmpl)) return why = std::string("mkdtemp: ") + std::strerror(errno), false;
  g_scratch = tmpl;
  std::atexit(remove_scratch);
  const std::string upper = g_scratch + "/upper", work = g_scratch + "/work";
  std::error_code ec;
  std::filesystem::create_directories(upper, ec);
  std::filesystem::create_directories(work, ec);
  if (::unshare(CLONE_NEWNS) != 0) return why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno), false;
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return why = std::string("making / private: ") + std::strerror(errno), false;
  const std::string opts = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
  if (::mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0)
    return why = std::string("overlay on /etc: ") + std::strerror(errno), false;
  return true;
}

bool only_listing(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--gtest_list_tests") return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() == 0 && !only_listing(argc, argv)) {
    std::string why;
    if (!enter_private_etc(why)) {
      // Without it a test would add accounts to the machine's own user table.
      std::fprintf(stderr, "private /etc could not be set up: %s\n", why.c_str());
      return 1;
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
