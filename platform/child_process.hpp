// Child processes with piped standard input and output: the program's own
// executable started with an argument vector, asked without waiting whether it ended.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace platform {

struct ChildProcess {
  pid_t pid = -1;
  int stdin_fd = -1;   // write end; -1 when absent
  int stdout_fd = -1;  // read end; -1 when taken
};

// The running program's own executable (/proc/self/exe).
Result<std::string> own_executable();

// Starts `program` with `args` (argv[0] added), standard error to /dev/null; with
// `env` (NAME=value lines) as its whole environment, else this process's.
Result<ChildProcess> spawn_piped(const std::string& program, const std::vector<std::string>& args,
                                 const std::vector<std::string>* env = nullptr);

// How start_quiet wires a child. Whatever is not named here is /dev/null: a child
// never holds this process's own streams (a supervising parent reads them as its event
// channel) nor any other descriptor of it.
struct QuietStart {
  int stdin_fd = -1;   // the caller's own pipe end as standard input
  int stdout_fd = -1;  // the caller's own pipe end or file as standard output
  int stderr_fd = -1;  // ... as standard error
  // NAME=value lines as the child's whole environment, else this process's.
  const std::vector<std::string>* env = nullptr;
  bool own_session = false;  // setsid: no terminal to ask on, no signals of ours
};

// Starts `program` (looked up in PATH when it holds no "/") with `args` (argv[0]
// added) wired as `how` says. The caller waits for the pid (or hands it to
// reap_in_background).
Result<pid_t> start_quiet(const std::string& program, const std::vector<std::string>& args,
                          const QuietStart& how = {});

// start_quiet with everything on /dev/null, for children nobody waits on.
Result<pid_t> spawn_quiet(const std::string& program, const std::vector<std::string>& args);

// Runs a system tool by its full path (argv[0]) with a plain PATH as its whole environment,
// output discarded, and waits for it: its exit code, 128 + the signal after one.
Result<int> run_system_tool(const std::vector<std::string>& argv);

// Waits for `pid` to end: its exit code, none after a signal.
Result<std::optional<int>> wait_child(pid_t pid);

// Takes `name` out of this process's environment, so that no child inherits it,
// and keeps its value for kept_env. Call before any thread starts.
void withhold_env(const char* name);
// The value of a variable withheld from children, else the environment's.
std::optional<std::string> kept_env(const char* name);

// True once the process has ended (it is reaped then), or when it cannot be asked.
bool child_ended(pid_t pid);
// SIGKILL and wait.
void kill_child(pid_t pid);

// Writes all of `text`; false when the pipe is closed or broken.
bool write_all(int fd, std::string_view text);
void close_fd(int& fd);

}  // namespace platform
