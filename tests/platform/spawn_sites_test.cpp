// Every kind of place where the program starts a helper: the helper holds none of the
// program's own streams (a supervising parent reads them as its event channel) and
// does not see VN_AUTOCONFIRM. A probe process with pipes for its three streams starts
// a reporting script through one site; the script writes down what it holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/env.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// What the helper writes down: its descriptors (after the shell's own command
// substitution pipe), whether it saw VN_AUTOCONFIRM, and its pid so it can be ended.
constexpr const char* kReporter = R"SH(#!/bin/sh
fds=$(for f in /proc/$$/fd/*; do echo "fd ${f##*/} $(readlink "$f")"; done)
r="$PROBE_ROOT/report"
{ echo "$fds"; echo "autoconfirm $(env | grep -c '^VN_AUTOCONFIRM=')"; echo "pid $$"; } > "$r.tmp.$$"
mv "$r.tmp.$$" "$r"
case "${0##*/}" in hostname) echo probe-name ;; esac
[ "$PROBE_LINGER" = 1 ] && exec sleep 30
exit 0
)SH";

std::string pipe_name(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  return "pipe:[" + std::to_string(st.st_ino) + "]";
}

// Reads what is there, waiting at most `limit` for the end; false when the end did not come.
bool read_to_end(int fd, std::string& out, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) return errno == EINTR ? read_to_end(fd, out, limit) : false;
    out.append(buf, size_t(n));
  }
}

struct Report {
  std::map<int, std::string> fds;
  std::string autoconfirm;
  pid_t pid = -1;
};

Report parse(const std::string& text) {
  Report r;
  std::istringstream in(text);
  std::string key;
  while (in >> key) {
    if (key == "fd") {
      int n = -1;
      std::string target;
      in >> n;
      std::getline(in, target);
      r.fds[n] = target.empty() ? target : target.substr(1);
    } else if (key == "autoconfirm") {
      in >> r.autoconfirm;
    } else if (key == "pid") {
      in >> r.pid;
    }
  }
  return r;
}

// Programs: the helper reports on the program's own stream (it ends before the program does).
enum class Stream { Null, OwnPipe, Programs };

struct Site {
  const char* name;
  bool lingers;  // the helper lives on after the site returned
  Stream in, out;
  Stream err = Stream::Null;
};

void PrintTo(const Site& s, std::ostream* os) { *os << s.name; }

class SpawnSites : public ::testing::TestWithParam<Site> {
 protected:
  testsupport::TempDir dir{"od-spawn-sites"};
  fs::path bin = dir.path / "bin";
  fs::path reporter = dir.path / "reporter";
  pid_t probe = -1;
  pid_t helper = -1;

  void SetUp() override {
    fs::create_directories(bin);
    std::ofstream(reporter) << kReporter;
    fs::permissions(reporter, fs::perms::owner_all);
    for (const char* name : {"xfreerdp", "pkexec", "hostname", "xdg-open"}) fs::create_symlink(reporter, bin / name);
  }
  void TearDown() override {
    testsupport::end_child(probe);
    if (helper > 1) ::kill(helper, SIGKILL);
  }
};

TEST_P(SpawnSites, TheHelperGetsNeitherTheProgramsStreamsNorTheAutoconfirmSwitch) {
  const Site& site = GetParam();
  int in[2], out[2], err[2], stray[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(stray, O_CLOEXEC), 0);
  // The fourth stands for a descriptor a library of the program opened without O_CLOEXEC.
  const std::set<std::string> programs_pipes{pipe_name(in[0]), pipe_name(out[0]), pipe_name(err[0]),
                                             pipe_name(stray[0])};
  std::vector<std::string> env{"PATH=" + bin.string() + ":/usr/bin:/bin",
                               "VN_AUTOCONFIRM=1",
                               "PROBE_REPORTER=" + reporter.string(),
                               "PROBE_ROOT=" + dir.path.string(),
                               std::string("PROBE_LINGER=") + (site.lingers ? "1" : "0"),
                               "HOME=" + (dir.path / "home").string(),
                               "VN_CONFIG=" + (dir.path / "cfg").string(),
                               "VN_REGISTRY_ROOT=" + (dir.path / "reg").string(),
                               "VN_SERVICE_ROOT=" + (dir.path / "svc").string(),
                               "XDG_RUNTIME_DIR=" + (dir.path / "run").string(),
                               "TMPDIR=" + dir.path.string()};
  probe = testsupport::fork_child();
  if (probe == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::dup2(stray[1], 3);
    std::vector<std::string> argv_s{SPAWN_SITES_PROBE, site.name};
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ASSERT_GT(probe, 0);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::close(stray[1]);

  // The probe ends (the successor site ends it on purpose), and nothing it started
  // keeps its output open: the pipes reach their end.
  std::string said, complaints;
  bool out_ended = read_to_end(out[0], said, 20s);
  bool err_ended = read_to_end(err[0], complaints, 5s);
  int status = -1;
  for (int i = 0; i < 200 && ::waitpid(probe, &status, WNOHANG) != probe; ++i) std::this_thread::sleep_for(50ms);
  const bool probe_ended = WIFEXITED(status);
  if (probe_ended) probe = -1;
  ::close(in[1]);
  ::close(out[0]);
  ::close(err[0]);
  ::close(stray[0]);
  ASSERT_TRUE(probe_ended) << "the probe did not end; it wrote: " << complaints;
  ASSERT_EQ(WEXITSTATUS(status), 0) << complaints;

  fs::path report_file = dir.path / "report";
  for (int i = 0; i < 100 && !fs::exists(report_file); ++i) std::this_thread::sleep_for(50ms);
  std::ifstream rf(report_file);
  ASSERT_TRUE(rf) << "the helper never reported";
  std::stringstream text;
  text << rf.rdbuf();
  Report r = parse(text.str());
  helper = site.lingers ? r.pid : -1;

  EXPECT_TRUE(out_ended) << "something still holds the program's standard output";
  EXPECT_TRUE(err_ended) << "something still holds the program's standard error";
  EXPECT_EQ(r.autoconfirm, "0");
  ASSERT_TRUE(r.fds.count(0) && r.fds.count(1) && r.fds.count(2)) << text.str();
  const Stream wanted[3] = {site.in, site.out, site.err};
  for (const auto& [fd, target] : r.fds)
    if (fd > 2 || wanted[fd] != Stream::Programs)
      EXPECT_FALSE(programs_pipes.count(target)) << "fd " << fd << " is " << target;
  auto expect_stream = [&](int fd, Stream s) {
    if (s == Stream::Null) EXPECT_EQ(r.fds[fd], "/dev/null") << "fd " << fd;
    else if (s == Stream::Programs) EXPECT_TRUE(programs_pipes.count(r.fds[fd])) << "fd " << fd << " is " << r.fds[fd];
    else EXPECT_TRUE(r.fds[fd].starts_with("pipe:[")) << "fd " << fd << " is " << r.fds[fd];
  };
  expect_stream(0, site.in);
  expect_stream(1, site.out);
  expect_stream(2, site.err);
  if (std::string(site.name) == "hostname") EXPECT_EQ(said, "name probe-name\n");
}

INSTANTIATE_TEST_SUITE_P(
    EveryKind, SpawnSites,
    ::testing::Values(Site{"rdp", true, Stream::OwnPipe, Stream::Null},  // the password comes through its own pipe
                      Site{"open-url", false, Stream::Null, Stream::Null},
                      Site{"setup-cmd", true, Stream::Null, Stream::Null},
                      Site{"update-elevated", false, Stream::Null, Stream::Null},
                      Site{"update-successor", true, Stream::Null, Stream::Null},
                      Site{"update-as-user", true, Stream::Null, Stream::Null},
                      Site{"consent-prompt", true, Stream::Null, Stream::Null},
                      // waits for the elevated run, which reports on the program's console
                      Site{"run-as-admin", false, Stream::Null, Stream::Programs, Stream::Programs},
                      Site{"uninstall-tunnel", false, Stream::Null, Stream::Null},
                      Site{"hostname", false, Stream::Null, Stream::OwnPipe}),  // its name comes back on a pipe
    [](const auto& info) {
      std::string n;
      for (char c : std::string(info.param.name)) n += c == '-' ? '_' : c;
      return n;
    });

}  // namespace
