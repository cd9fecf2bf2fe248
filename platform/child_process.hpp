// Child processes with piped standard input and output: the program's own
// executable started with an argument vector, asked without waiting whether it ended.
#pragma once

#include <sys/types.h>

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

// True once the process has ended (it is reaped then), or when it cannot be asked.
bool child_ended(pid_t pid);
// SIGKILL and wait.
void kill_child(pid_t pid);

// Writes all of `text`; false when the pipe is closed or broken.
bool write_all(int fd, std::string_view text);
void close_fd(int& fd);

}  // namespace platform
