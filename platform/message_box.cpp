#include "platform/message_box.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace platform {

void show_error_box(const std::string& caption, const std::string& text) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return;
  // xmessage from x11-utils; the text is one argument, so nothing is interpreted.
  std::vector<const char*> argv = {"xmessage", "-center", "-title", caption.c_str(), "-buttons", "OK:0",
                                   "-default", "OK", text.c_str(), nullptr};
  pid_t pid;
  if (::posix_spawnp(&pid, "xmessage", nullptr, nullptr, const_cast<char* const*>(argv.data()), environ) != 0) return;
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace platform
