/*
 * Tries browser paths in order until one start yields a pid, then leaves that child to a detached
 * thread that collects its exit status. The result tells only that a process was started, not that
 * a page appeared.
 */
#include "platform/browser_launch.hpp"
#include "platform/child_process.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>
#include <thread>

extern char** environ;

namespace platform {

std::vector<std::string> default_browser_candidates() {
  return {
      "/opt/microsoft/msedge/msedge",
      "/usr/bin/microsoft-edge",
      "/opt/google/chrome/chrome",
      "/usr/bin/google-chrome",
      "/usr/bin/chromium",
  };
}

bool start_detached(const std::string& program, const std::vector<std::string>& args) {
  auto pid = spawn_quiet(program, args);
  if (!pid) return false;
  reap_in_background(*pid);
  return true;
}

void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      // A signal handler can interrupt the wait with EINTR while the child still runs, so only
      // that error repeats it.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No waiter: the child stays a zombie until this process ends.
  }
}

BrowserStart open_app_window(const std::string& url, const BrowserLauncher& launcher) {
  for (const auto& candidate : launcher.candidates) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) continue;
    if (start_detached(candidate, {"--app=" + url, "--window-size=1280,800"})) return BrowserStart::Browser;
  }
  // An empty fallback switches this step off, leaving None once the candidates are used up.
  if (!launcher.fallback.empty() && start_detached(launcher.fallback, {url})) return BrowserStart::Fallback;
  return BrowserStart::None;
}

}  // namespace platform
