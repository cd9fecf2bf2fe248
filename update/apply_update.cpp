/*
 * Puts the running program in place of the installed one and starts the result for the user.
 * apply_update checks its arguments, waits for the caller to end, retries the replacement and then
 * restarts the service and opens the window; if every attempt fails it still opens the target.
 * Waiting, replacing and starting go through ApplyEnv, which real_apply_env fills with the working
 * functions. start_as_invoking_user forks, gives up root in the child and learns through a pipe
 * whether the program could be executed.
 */
#include "platform/service_manager.hpp"
#include "update/apply_update.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app/logs.hpp"
#include "platform/service_table.hpp"
#include "update/replace_file.hpp"

namespace update {
namespace fs = std::filesystem;

namespace {

// With the first wait of 600 ms and nine pauses of 400 ms, the attempts are spread over at least
// 4.2 seconds.
constexpr int kAttempts = 10;
constexpr std::string_view kServiceName = "Ondara";

// Compares the files themselves, not the spelling of the paths, so a link to the same file
// matches; a path that cannot be examined counts as different.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

// The whole text must be a positive number: "", "0", "-5" and "12a" are all refused.
bool valid_pid(const std::string& s) {
  unsigned long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && v > 0;
}

}  // namespace

int apply_update(const std::vector<std::string>& args, const ApplyEnv& env) {
  if (args.size() < 3 || args[0].empty() || args[1].empty() || !valid_pid(args[2])) {
    env.report("--apply-update NEU ALT PID");
    return 1;
  }
  const fs::path new_file = args[0];
  const fs::path target = args[1];
  // Whoever starts this elevated chose the program; a different NEW would install a file nobody checked.
  auto own = env.own_program();
  if (!own || !same_file(*own, new_file)) {
    env.report("Update fehlgeschlagen: " + new_file.string() + " ist nicht dieses Programm");
    return 1;
  }
  env.sleep(std::chrono::milliseconds(600));  // the caller ends 300 ms after starting us
  std::string last;
  for (int i = 0; i < kAttempts; ++i) {
    if (i > 0) env.sleep(std::chrono::milliseconds(400));
    auto st = env.replace(new_file, target);
    if (st) {
      // The replacement is already done here, so a window that does not start is reported but the
      // result stays 0.
      env.restart_service();
      if (auto started = env.start_for_user(target); !started) env.report(started.error().text());
      return 0;
    }
    last = st.error().text();
  }
  env.report("Update fehlgeschlagen: " + last);
  // The user keeps a program to work with, the old one.
  if (auto started = env.start_for_user(target); !started) env.report(started.error().text());
  return 1;
}

Status start_as_invoking_user(const fs::path& program) {
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  std::string user;
  if (uid == 0) {
    // pkexec names the user who authorised it; the window must not run as root.
    const char* pk = std::getenv("PKEXEC_UID");
    if (!pk) return base::fail("kein angemeldeter Benutzer fuer " + program.string());
    uid = static_cast<uid_t>(std::strtoul(pk, nullptr, 10));
    // The record lies in storage owned by the C library, so group and name are copied out of it.
    struct passwd* pw = ::getpwuid(uid);
    if (!pw) return base::fail("Benutzer " + std::string(pk) + " unbekannt");
    gid = pw->pw_gid;
    user = pw->pw_name;
  }
  int fds[2];
  // A successful exec closes the write end through O_CLOEXEC and the parent reads 0 bytes; a
  // failure sends the errno value instead.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(os_error_text(errno));
  // Built before the fork, so the child needs no heap allocation for it; another thread may have
  // held the allocator's lock at that moment.
  const std::string path = program.string();
  pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return base::fail(os_error_text(e));
  }
  if (pid == 0) {
    ::close(fds[0]);
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    if (::geteuid() == 0 && uid != 0) {
      // The order matters: setting the groups needs root, and setuid gives root up for good, so it
      // comes last.
      if (::initgroups(user.c_str(), gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
        int e = errno;
        (void)!::write(fds[1], &e, sizeof e);
        ::_exit(127);
      }
    }
    // No other descriptor of ours goes along (one opened without O_CLOEXEC would).
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    ::execv(path.c_str(), argv);
    int e = errno;
    (void)!::write(fds[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(fds[1]);
  int child_err = 0;
  // Waits until the child has executed the program or failed. The parent's own write end had to be
  // closed first, or the end of the pipe would never be seen.
  ssize_t n = ::read(fds[0], &child_err, sizeof child_err);
  ::close(fds[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    ::waitpid(pid, nullptr, 0);
    return base::fail(path + ": " + os_error_text(child_err));
  }
  // Collects the child whenever it ends, so no zombie remains and the caller need not wait.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return base::ok();
}

ApplyEnv real_apply_env() {
  ApplyEnv env;
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  env.replace = [](const fs::path& n, const fs::path& t) { return replace_file(n, t); };
  env.own_program = []() -> Result<fs::path> {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return base::fail("/proc/self/exe: " + ec.message());
    return p;
  };
  env.restart_service = [] {
    namespace svc = platform::services;
    // A machine without the service is left alone. The result of the stop is ignored, so an
    // installed service that was not running is started too.
    if (!svc::is_installed(kServiceName)) return;
    (void)svc::stop_service(kServiceName);
    (void)svc::start(kServiceName);
  };
  env.start_for_user = start_as_invoking_user;
  env.report = [](const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    main::capture_log(line);
  };
  return env;
}

}  // namespace update
