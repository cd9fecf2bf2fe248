/*
 * Shows message boxes by running xmessage as a child process and waiting for it to end. Without a
 * DISPLAY no child is started. The answer to a question comes back as the child's exit code.
 */
#include "platform/message_box.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/child_process.hpp"

namespace platform {

void show_error_box(const std::string& caption, const std::string& text) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return;
  // xmessage from x11-utils; the text is one argument, so nothing is interpreted.
  auto started = spawn_quiet("xmessage", {"-center", "-title", caption, "-buttons", "OK:0", "-default", "OK", text});
  if (!started) return;
  pid_t pid = *started;
  int status;
  // A signal handler can interrupt the wait; trying again keeps the child from staying behind as a
  // zombie.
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
  // Goes through the same replacement as the button list, so the default still matches its button:
  // "No,thanks" is "No thanks" in both.
  std::string def = label(no);
  auto started = spawn_quiet("xmessage", {"-center", "-title", caption, "-buttons", buttons, "-default", def, text});
  if (!started) return std::nullopt;
  pid_t pid = *started;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return std::nullopt;
  int code = WEXITSTATUS(status);
  // Code 1 means that no answer was obtained. Other codes besides 6 and 7 count as No, so 0 gives
  // false.
  if (code != 6 && code != 7) return code == 1 ? std::nullopt : std::optional<bool>(false);
  return code == 6;
}

}  // namespace platform
