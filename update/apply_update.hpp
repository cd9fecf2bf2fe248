// The elevated end of an update: the downloaded package, started with admin
// rights, puts itself in place of the installed program and opens it again for
// the user.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace update {

struct ApplyEnv {
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<Status(const std::filesystem::path& new_file, const std::filesystem::path& target)> replace;
  // This process's own program file: only that file, which the user let run elevated, is installed.
  std::function<Result<std::filesystem::path>()> own_program;
  std::function<void()> restart_service;
  std::function<Status(const std::filesystem::path& program)> start_for_user;
  std::function<void(const std::string& line)> report;  // standard error and capture.log
};
ApplyEnv real_apply_env();

// "--apply-update NEW OLD PID" with the three items after the option at `args[0..2]`.
// 0 once OLD is replaced; 1 on bad arguments or when every attempt failed.
int apply_update(const std::vector<std::string>& args, const ApplyEnv& env);

// Starts `program` without arguments, detached, as the user who asked for the elevation.
Status start_as_invoking_user(const std::filesystem::path& program);

}  // namespace update
