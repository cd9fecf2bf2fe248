// Starts a service of the test's service table from a given program file, as the
// service manager does. Never through platform::services::start from a test: that
// starts the calling program, here the test itself, as the supervisor.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/service_manager.hpp"
#include "platform/service_table.hpp"

namespace updatetest {

// The program's own service as the installer defines it, with the test's environment.
inline platform::services::ServiceDefinition ondara_service(const std::string& program, std::vector<std::string> env) {
  platform::services::ServiceDefinition def;
  def.program = program;
  def.args = {"--service"};
  def.display_name = "Ondara";
  def.start_type = platform::services::kStartAuto;
  def.env = std::move(env);
  return def;
}

// The first process forks the detached supervisor and ends; true once it did.
inline bool start_supervisor(const std::string& program, const std::string& name) {
  std::vector<std::string> env = {
      "OD_SERVICE_SUPERVISOR=" + name,
      "VN_SERVICE_ROOT=" + std::filesystem::absolute(platform::services::table_root()).string(),
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = program;
  argv = {prog.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace updatetest
