// The confirmation's surroundings: the process-wide hooks and the real dialog process.
#include "host/confirm_hooks.hpp"

#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "app/logs.hpp"
#include "base/text_format.hpp"
#include "host/confirm_question.hpp"
#include "host/service_bits.hpp"
#include "platform/child_process.hpp"

extern char** environ;

namespace authguard {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// waitpid with WNOHANG gives 0 while the child runs, its pid once it has ended and -1 on an error;
// the last two set ended. A child ended by a signal has no exit code. A collected pid may be
// reused, so the caller must drop it once ended is true.
std::optional<int> dialog_exit(int pid, bool& ended) {
  int st = 0;
  pid_t r = ::waitpid(pid, &st, WNOHANG);
  ended = r != 0;
  if (r <= 0) return std::nullopt;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  return std::nullopt;
}

ConfirmHooks& confirm_hooks() {
  // Built once, on the first call; later changes through the reference have no lock.
  static ConfirmHooks h = [] {
    ConfirmHooks d;
    d.input_desktop = [] { return service::input_desktop_name().value_or(std::string()); };
    d.start_dialog = spawn_consent_prompt;
    return d;
  }();
  return h;
}

Result<int> spawn_consent_prompt(const std::string& nonce, const std::string& code) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail("the program file was not found: " + ec.message());
  // The prompt decides by itself: VN_AUTOCONFIRM stays with this process (a test
  // process may still hold it in its environment).
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // The 15 characters include the equals sign, so a longer name such as VN_AUTOCONFIRM2 is kept.
    if (std::strncmp(*e, "VN_AUTOCONFIRM=", 15) != 0) env.emplace_back(*e);
  }
  platform::QuietStart how;
  how.env = &env;
  auto started = platform::start_quiet(exe.string(), {"--consent-prompt", nonce, code}, how);
  if (!started) return base::fail("posix_spawn: " + started.error().cause);
  return int(*started);
}

// Waits on a detached thread, so the caller is not held up. From here on nobody else may wait for
// this pid.
void reap_consent_prompt(int pid) {
  auto reap = [pid] {
    auto deadline = std::chrono::steady_clock::now() + 6500ms;
    for (;;) {
      bool ended = false;
      auto code = dialog_exit(pid, ended);
      if (ended) {
        main::capture_log(base::fmt("auth: withdrawn confirmation dialog ended ({})",
                                        code ? "Some(" + std::to_string(*code) + ")" : std::string("None")));
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        main::capture_log("auth: withdrawn confirmation dialog still open after 6.5 s - ended");
        return kill_and_wait(pid);
      }
      std::this_thread::sleep_for(200ms);
    }
  };
  try {
    // If no thread can be started, the dialog is killed at once, so it is not left running or
    // uncollected.
    std::thread(reap).detach();
  } catch (const std::system_error&) {
    kill_and_wait(pid);
  }
}

}  // namespace authguard
