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

std::optional<bool> ask_yes_no(const std::string& caption, const std::string& text, const std::string& yes,
                               const std::string& no) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return std::nullopt;
  // Button labels must not carry the separators of xmessage's button list.
  auto label = [](std::string s) {
    for (char& c : s)
      if (c == ',' || c == ':') c = ' ';
    return s;
  };
  std::string buttons = label(yes) + ":6," + label(no) + ":7";
  std::string def = label(no);
  std::vector<const char*> argv = {"xmessage", "-center", "-title", caption.c_str(), "-buttons", buttons.c_str(),
                                   "-default", def.c_str(), text.c_str(), nullptr};
  pid_t pid;
  if (::posix_spawnp(&pid, "xmessage", nullptr, nullptr, const_cast<char* const*>(argv.data()), environ) != 0)
    return std::nullopt;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return std::nullopt;
  int code = WEXITSTATUS(status);
  if (code != 6 && code != 7) return code == 1 ? std::nullopt : std::optional<bool>(false);
  return code == 6;
}

}  // namespace platform
