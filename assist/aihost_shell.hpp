// The assistant's commands on the PC: the shell and its output files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "assist/aihost.hpp"

namespace aihost {

// Runs one command through /bin/sh -c; shell is "cmd" or "powershell" and only named in errors.
Answer run_shell(const std::string& command, const std::string& shell, int limit_s);
// The /bin/sh program and its one argument vector for a command.
std::vector<std::string> shell_argv(const std::string& command);
// The system facts query run by "system_info".
std::string_view system_info_query();
// One output file of a command, read as decode_text reads it.
std::string read_output(const std::string& path);

}  // namespace aihost
