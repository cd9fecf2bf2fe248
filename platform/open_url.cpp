/*
 * Starts the desktop's opener as a child process and checks on it every 20 ms until it ends or the
 * time is up. An early exit decides the result.
 */
#include "platform/open_url.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/browser_launch.hpp"
#include "platform/child_process.hpp"

namespace platform {

Status open_url(const std::string& url, std::chrono::milliseconds wait) {
  auto started = spawn_quiet("xdg-open", {url});
  if (!started) return base::fail("xdg-open did not start");
  pid_t pid = *started;
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int status = 0;
    // With WNOHANG the call returns 0 while the opener still runs, which leads on to the deadline
    // check.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return base::ok();
      return base::fail("xdg-open failed");
    }
    if (r < 0 && errno != EINTR) return base::fail("xdg-open lost");
    if (std::chrono::steady_clock::now() >= deadline) {
      // Someone must still collect the child, or it would stay a zombie after it ends.
      reap_in_background(pid);
      return base::ok();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace platform
