#include "service/run_as_admin.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

extern char** environ;

namespace service {

Status run_as_admin(const std::vector<std::string>& args) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail("own program file not found: " + ec.message());
  const char* pkexec = "/usr/bin/pkexec";
  if (::access(pkexec, X_OK) != 0) return base::fail("pkexec is not installed");
  std::vector<std::string> argv_s{pkexec, self.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, pkexec, nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return base::fail("the elevated start failed (error " + std::to_string(rc) + ")");
  // The child is reaped when it ends; the window does not wait for it.
  std::thread([pid] {
    int st = 0;
    ::waitpid(pid, &st, 0);
  }).detach();
  return base::ok();
}

}  // namespace service
