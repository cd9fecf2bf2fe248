// The supervisor of one started service: a detached process that spawns the
// service program, carries its status reports to the status file and the
// controls of clients to it, signals session changes, and restarts the program
// by the failure actions when it ends without having reported STOPPED.
#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "platform/service_manager.hpp"
#include "platform/service_supervisor.hpp"
#include "platform/service_table.hpp"
#include "platform/service_table_impl.hpp"

namespace platform::services {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kServiceFd = 3;

struct Client {
  int fd = -1;
  std::string in;
  std::optional<Clock::time_point> reply_at;  // waiting for the service's report after a control
  std::optional<Clock::time_point> start_by;  // a start waiting for a program that reported its stop to end
};

class Supervisor {
 public:
  explicit Supervisor(std::string name) : name_(std::move(name)) {}
  int run(bool boot);

 private:
  void spawn_program();
  void fail_start(uint32_t win32);
  void on_program_end(bool may_start = true);
  void on_service_data();
  void on_client(Client& c);
  void handle_request(Client& c, std::string_view line);
  void reply(Client& c, const std::string& text);
  void send_control(uint32_t control, uint32_t event);
  void write_status();
  void check_sessions();
  void finish();
  int poll_timeout() const;

  std::string name_;
  std::optional<ServiceLock> lock_;
  ServiceDefinition def_;
  ServiceStatus st_;
  int listen_fd_ = -1, sig_fd_ = -1, pidfd_ = -1, svc_fd_ = -1, owner_fd_ = -1;
  pid_t pid_ = 0;
  std::string svc_in_;
  std::vector<Client> clients_;
  bool stop_requested_ = false, shutting_down_ = false, done_ = false;
  std::optional<Clock::time_point> restart_at_, kill_at_;
  FailureCount failures_;
  fs::path session_file_ = "/var/run/utmp";
  std::string session_stamp_;
  Clock::time_point next_session_check_{};
};

std::string file_stamp(const fs::path& p) {
  struct stat sb{};
  if (::stat(p.c_str(), &sb) != 0) return "-";
  return std::to_string(sb.st_ino) + ":" + std::to_string(sb.st_size) + ":" + std::to_string(sb.st_mtim.tv_sec) + "." +
         std::to_string(sb.st_mtim.tv_nsec);
}

void Supervisor::write_status() {
  (void)base::write_file_atomic(table_file(name_, ".status"), status_line(st_) + "\n");
}

// What a child that could not become the service program tells its supervisor.
struct SpawnFailure {
  int stage = 0;  // 1: taking on the account, 2: exec
  int error = 0;
};

void child_fail(int fd, int stage) {
  SpawnFailure f{stage, errno};
  (void)!::write(fd, &f, sizeof f);
  ::_exit(127);
}

void Supervisor::spawn_program() {
  restart_at_.reset();
  std::optional<Account> account;
  if (!def_.account.empty()) {
    account = find_account(def_.account);
    if (!account) return fail_start(kErrLogonFailed);
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  std::vector<std::string> env_s{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  if (account) env_s.push_back("HOME=" + account->home);
  else if (passwd* pw = ::getpwuid(::geteuid())) env_s.push_back(std::string("HOME=") + pw->pw_dir);
  for (const auto& e : def_.env)
    if (e.find('=') != std::string::npos && !e.starts_with("OD_SERVICE_")) env_s.push_back(e);
  env_s.push_back("OD_SERVICE_FD=" + std::to_string(kServiceFd));
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s{def_.program.string()};
  argv_s.insert(argv_s.end(), def_.args.begin(), def_.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out_fd = ::open(table_file(name_, ".out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int err_pipe[2] = {-1, -1};
  const bool ready = null_fd >= 0 && out_fd >= 0 && ::pipe2(err_pipe, O_CLOEXEC) == 0;
  pid_t pid = ready ? ::fork() : -1;
  if (pid == 0) {
    // Only async-signal-safe calls from here on. Copies above the standard numbers first,
    // so no descriptor is overwritten before it was moved.
    const int e = ::fcntl(err_pipe[1], F_DUPFD_CLOEXEC, 10), s = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 10),
              o = ::fcntl(out_fd, F_DUPFD_CLOEXEC, 10), n = ::fcntl(null_fd, F_DUPFD_CLOEXEC, 10);
    if (e < 0 || s < 0 || o < 0 || n < 0) ::_exit(127);
    if (::dup2(n, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(o, 2) < 0 || ::dup2(s, kServiceFd) < 0) child_fail(e, 2);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (account) {
      // Groups, then the group, then the user: once the uid is not 0 the capabilities are gone.
      if (::setgroups(account->groups.size(), account->groups.data()) != 0 || ::setgid(account->gid) != 0 ||
          ::setuid(account->uid) != 0)
        child_fail(e, 1);
      if (account->uid != 0 && (::setuid(0) == 0 || ::geteuid() == 0)) child_fail(e, 1);
      // Nothing it runs can gain rights back (set-user-id programs, file capabilities).
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::chdir("/") != 0) child_fail(e, 1);
    }
    ::execve(argv_s[0].c_str(), argv.data(), envp.data());
    child_fail(e, 2);
  }
  if (null_fd >= 0) ::close(null_fd);
  if (out_fd >= 0) ::close(out_fd);
  if (err_pipe[1] >= 0) ::close(err_pipe[1]);
  ::close(sv[1]);
  SpawnFailure failure;
  if (pid > 0) {
    // The pipe closes with the exec; a child that failed sends why first.
    ssize_t got;
    do {
      got = ::read(err_pipe[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    if (got != ssize_t(sizeof failure)) failure = SpawnFailure{};
  }
  if (err_pipe[0] >= 0) ::close(err_pipe[0]);
  if (pid <= 0 || failure.stage != 0) {
    ::close(sv[0]);
    if (pid > 0)
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    if (failure.stage == 1) return fail_start(kErrLogonFailed);
    return fail_start(failure.stage == 2 && failure.error == ENOENT ? 2 : 5);
  }
  pid_ = pid;
  svc_fd_ = sv[0];
  svc_in_.clear();
  pidfd_ = int(::syscall(SYS_pidfd_open, pid, 0));
  st_ = ServiceStatus{};
  st_.state = kStartPending;
  st_.pid = pid;
  (void)note_running(name_, pid);
  write_status();
}

// The program could not be started at all: STOPPED with the reason, and the supervision ends.
void Supervisor::fail_start(uint32_t win32) {
  st_ = ServiceStatus{};
  st_.win32_exit = win32;
  write_status();
  done_ = true;
}

void Supervisor::send_control(uint32_t control, uint32_t event) {
  if (svc_fd_ < 0) return;
  std::string line = "control " + std::to_string(control) + " " + std::to_string(event) + "\n";
  (void)::send(svc_fd_, line.data(), line.size(), MSG_NOSIGNAL);
}

void Supervisor::on_program_end(bool may_start) {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  if (svc_fd_ >= 0) {
    // Reports written just before the end still count.
    on_service_data();
    if (svc_fd_ >= 0) ::close(svc_fd_);
  }
  pidfd_ = svc_fd_ = -1;
  pid_ = 0;
  kill_at_.reset();
  std::error_code ec;
  fs::remove(run_file(name_), ec);
  bool reported_stop = st_.state == kStopped;
  ServiceStatus ended;
  if (reported_stop) {
    ended.win32_exit = st_.win32_exit;
    ended.specific_exit = st_.specific_exit;
  } else {
    ended.win32_exit = kErrProcessAborted;
  }
  st_ = ended;
  write_status();
  std::optional<std::chrono::milliseconds> delay;
  // A service marked for deletion is deleted once it stopped, not started again.
  if (!stop_requested_ && !shutting_down_ && !marked_for_deletion(name_))
    delay = restart_delay(def_.failure_actions, reported_stop, ended.win32_exit, failures_, Clock::now());
  const bool start_waiting =
      std::any_of(clients_.begin(), clients_.end(), [](const Client& c) { return c.fd >= 0 && c.start_by; });
  if (may_start && start_waiting && !shutting_down_ && !marked_for_deletion(name_)) {
    // A start came after the program had reported its stop: it runs again now.
    stop_requested_ = false;
    spawn_program();
    for (auto& c : clients_)
      if (c.fd >= 0 && c.start_by) {
        c.start_by.reset();
        reply(c, done_ ? "err " + std::to_string(st_.win32_exit) : "ok " + status_line(st_));
      }
    return;
  }
  if (!delay) {
    done_ = true;
    return;
  }
  restart_at_ = Clock::now() + *delay;
}

void Supervisor::on_service_data() {
  char buf[1024];
  for (;;) {
    ssize_t n = ::recv(svc_fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) {
      // The program closed its link; its end comes through the pidfd.
      ::close(svc_fd_);
      svc_fd_ = -1;
      return;
    }
    svc_in_.append(buf, size_t(n));
    if (svc_in_.size() > 65536) svc_in_.clear();
    size_t nl;
    while ((nl = svc_in_.find('\n')) != std::string::npos) {
      std::string line = svc_in_.substr(0, nl);
      svc_in_.erase(0, nl + 1);
      if (!line.starts_with("status ")) continue;
      auto st = parse_status_line(std::string_view(line).substr(7));
      if (!st) continue;
      st->pid = pid_;
      st->type = kOwnProcess;
      st_ = *st;
      write_status();
      for (auto& c : clients_)
        if (c.reply_at) {
          c.reply_at.reset();
          reply(c, "ok " + status_line(st_));
        }
    }
  }
}

void Supervisor::reply(Client& c, const std::string& text) {
  std::string line = text + "\n";
  (void)::send(c.fd, line.data(), line.size(), MSG_NOSIGNAL);
  ::close(c.fd);
  c.fd = -1;
}

void Supervisor::handle_request(Client& c, std::string_view line) {
  if (line == "start") {
    // A start while a restart is due starts it now, as the manager would on a stopped service.
    if (pid_ != 0 && st_.state == kStopped && !shutting_down_) {
      // It has reported its stop and is ending: the start waits for that end.
      c.start_by = Clock::now() + std::chrono::seconds(2);
      return;
    }
    if (pid_ != 0 || !restart_at_) return reply(c, "err " + std::to_string(kErrAlreadyRunning));
    spawn_program();
    return reply(c, done_ ? "err " + std::to_string(st_.win32_exit) : "ok " + status_line(st_));
  }
  if (!line.starts_with("control ")) return reply(c, "err 1052");
  uint32_t code = 0;
  auto r = std::from_chars(line.data() + 8, line.data() + line.size(), code);
  if (r.ec != std::errc()) return reply(c, "err 1052");
  if (pid_ == 0) {
    // Waiting for a restart: a stop request ends the supervision.
    if (code == kControlStop && restart_at_) {
      stop_requested_ = true;
      done_ = true;
      return reply(c, "ok " + status_line(st_));
    }
    return reply(c, "err " + std::to_string(kErrNotActive));
  }
  if (code == kControlInterrogate) {
    send_control(code, 0);
    c.reply_at = Clock::now() + std::chrono::seconds(1);
    return;
  }
  uint32_t need = code == kControlStop ? kAcceptStop : code == kControlShutdown ? kAcceptShutdown : 0;
  if (need == 0) return reply(c, "err " + std::to_string(kErrInvalidControl));
  if (st_.state != kRunning) return reply(c, "err " + std::to_string(kErrCannotAcceptControl));
  if (!(st_.controls & need)) return reply(c, "err " + std::to_string(kErrInvalidControl));
  if (code == kControlStop) stop_requested_ = true;
  send_control(code, 0);
  c.reply_at = Clock::now() + std::chrono::seconds(1);
}

void Supervisor::on_client(Client& c) {
  char buf[256];
  ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    ::close(c.fd);
    c.fd = -1;
    return;
  }
  c.in.append(buf, size_t(n));
  if (c.in.size() > 512) return reply(c, "err 1052");
  size_t nl = c.in.find('\n');
  if (nl != std::string::npos && !c.reply_at && !c.start_by) handle_request(c, std::string_view(c.in).substr(0, nl));
}

void Supervisor::check_sessions() {
  auto now = Clock::now();
  if (now < next_session_check_) return;
  next_session_check_ = now + std::chrono::milliseconds(250);
  // Marked for deletion while it waited to start the program again: it is stopped, so it goes.
  if (restart_at_ && pid_ == 0 && marked_for_deletion(name_)) {
    restart_at_.reset();
    done_ = true;
  }
  // A table that went away (its folder removed) has no service left to run.
  std::error_code ec;
  if (!fs::exists(definition_file(name_), ec) && !shutting_down_) {
    shutting_down_ = true;
    restart_at_.reset();
    if (pid_ == 0) done_ = true;
    else {
      if (st_.controls & kAcceptShutdown) send_control(kControlShutdown, 0);
      else ::kill(pid_, SIGTERM);
      kill_at_ = now + std::chrono::seconds(5);
    }
  }
  std::string stamp = file_stamp(session_file_);
  if (stamp == session_stamp_) return;
  session_stamp_ = stamp;
  if (pid_ != 0 && (st_.controls & kAcceptSessionChange)) send_control(kControlSessionChange, 0);
}

int Supervisor::poll_timeout() const {
  auto now = Clock::now();
  auto until = next_session_check_;
  if (restart_at_ && *restart_at_ < until) until = *restart_at_;
  if (kill_at_ && *kill_at_ < until) until = *kill_at_;
  for (const auto& c : clients_)
    if (c.reply_at && *c.reply_at < until) until = *c.reply_at;
  for (const auto& c : clients_)
    if (c.start_by && *c.start_by < until) until = *c.start_by;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
  return int(std::clamp<long long>(ms, 0, 1000));
}

void Supervisor::finish() {
  std::error_code ec;
  // A start still waiting is told that nothing runs here any more: the manager starts anew.
  for (auto& c : clients_)
    if (c.fd >= 0) reply(c, c.start_by ? "err " + std::to_string(kErrNotActive) : "ok " + status_line(st_));
  fs::remove(table_file(name_, ".sock"), ec);
  if (marked_for_deletion(name_)) remove_service_files(name_);
  // Its own record last: once it is gone, this supervisor touches the table no more.
  fs::remove(table_file(name_, ".host"), ec);
}

int Supervisor::run(bool boot) {
  fs::path root = table_root();
  std::error_code ec;
  fs::create_directories(root, ec);
  // A supervisor that has just finished (its record already gone) may still hold the
  // lock for a moment: a start right after a stop waits for it rather than fail. Held
  // to the end of this process.
  lock_.emplace(ServiceLock::take(name_, std::chrono::seconds(2), true));
  if (lock_->state() != ServiceLock::State::Held) return 1;
  auto def = read_definition(name_);
  if (!def) return 1;
  def_ = *def;
  if (boot && def_.start_type != kStartAuto) return 0;
  for (const auto& e : def_.env) {
    if (e.starts_with("OD_SESSIONS=")) session_file_ = e.substr(12);
    // A test run names its own process: the service ends with it, also when it is killed.
    if (e.starts_with("OD_SERVICE_OWNER=")) {
      pid_t owner = pid_t(std::atoi(e.c_str() + 17));
      if (owner > 1) owner_fd_ = int(::syscall(SYS_pidfd_open, owner, 0));
      if (owner > 1 && owner_fd_ < 0) return 1;
    }
  }
  session_stamp_ = file_stamp(session_file_);

  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGHUP);
  ::sigprocmask(SIG_BLOCK, &mask, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  sig_fd_ = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);

  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock = table_file(name_, ".sock").string();
  if (listen_fd_ < 0 || sock.size() >= sizeof addr.sun_path) return 1;
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ::unlink(sock.c_str());
  mode_t old = ::umask(077);
  int b = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (b != 0 || ::listen(listen_fd_, 16) != 0) return 1;

  spawn_program();
  if (!write_record(table_file(name_, ".host"), ::getpid())) return 1;

  while (!done_) {
    std::vector<pollfd> fds;
    fds.push_back({listen_fd_, POLLIN, 0});
    fds.push_back({sig_fd_, POLLIN, 0});
    fds.push_back({pidfd_, POLLIN, 0});
    fds.push_back({svc_fd_, POLLIN, 0});
    fds.push_back({owner_fd_, POLLIN, 0});
    for (auto& c : clients_) fds.push_back({c.fd, POLLIN, 0});
    int n = ::poll(fds.data(), fds.size(), poll_timeout());
    if (n < 0 && errno != EINTR) break;
    auto now = Clock::now();
    bool owner_gone = owner_fd_ >= 0 && (fds[4].revents & POLLIN);
    if (owner_gone) {
      ::close(owner_fd_);
      owner_fd_ = -1;
    }
    if ((fds[1].revents & POLLIN) || owner_gone) {
      signalfd_siginfo si;
      while (::read(sig_fd_, &si, sizeof si) == ssize_t(sizeof si)) {
      }
      // The system goes down: the service gets SHUTDOWN and some time to end.
      shutting_down_ = true;
      restart_at_.reset();
      if (pid_ == 0) done_ = true;
      else if (!kill_at_) {
        if (st_.controls & kAcceptShutdown) send_control(kControlShutdown, 0);
        else ::kill(pid_, SIGTERM);
        kill_at_ = now + std::chrono::seconds(20);
      }
    }
    if (svc_fd_ >= 0 && (fds[3].revents & (POLLIN | POLLHUP))) on_service_data();
    if (pidfd_ >= 0 && (fds[2].revents & POLLIN)) on_program_end();
    for (size_t i = 0; i < clients_.size(); ++i)
      if (clients_[i].fd >= 0 && (fds[5 + i].revents & (POLLIN | POLLHUP))) on_client(clients_[i]);
    if (fds[0].revents & POLLIN) {
      for (;;) {
        int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) break;
        if (clients_.size() >= 32) {
          ::close(c);
          continue;
        }
        clients_.push_back(Client{c, {}, {}, {}});
      }
    }
    for (auto& c : clients_)
      if (c.fd >= 0 && c.reply_at && now >= *c.reply_at) {
        c.reply_at.reset();
        reply(c, "ok " + status_line(st_));
      }
    for (auto& c : clients_)
      if (c.fd >= 0 && c.start_by && now >= *c.start_by) {
        // The program said it stopped but does not end.
        c.start_by.reset();
        reply(c, "err " + std::to_string(kErrAlreadyRunning));
      }
    std::erase_if(clients_, [](const Client& c) { return c.fd < 0; });
    if (kill_at_ && now >= *kill_at_ && pid_ != 0) {
      ::kill(pid_, SIGKILL);
      kill_at_.reset();
    }
    if (restart_at_ && now >= *restart_at_ && !done_) {
      if (marked_for_deletion(name_)) {
        // A service marked for deletion is not started again.
        restart_at_.reset();
        done_ = true;
      } else {
        if (auto fresh = read_definition(name_)) def_ = *fresh;
        spawn_program();
      }
    }
    check_sessions();
  }
  if (pid_ != 0) {
    ::kill(pid_, SIGKILL);
    on_program_end(false);
  }
  finish();
  return 0;
}

std::atomic<bool> supervisor_entry{false};

}  // namespace

bool has_supervisor_entry() { return supervisor_entry.load(); }

void run_supervisor_if_asked() {
  supervisor_entry = true;
  const char* name = std::getenv("OD_SERVICE_SUPERVISOR");
  if (!name) return;
  std::string n = name;
  bool foreground = std::getenv("OD_SERVICE_FOREGROUND") != nullptr;
  ::unsetenv("OD_SERVICE_SUPERVISOR");
  ::unsetenv("OD_SERVICE_FOREGROUND");
  if (!valid_service_name(n)) std::_Exit(1);
  // Nothing of the starter's stays open here (its pipes would never see their end).
  ::syscall(SYS_close_range, 3u, ~0u, 0u);
  if (!foreground) {
    pid_t p = ::fork();
    if (p < 0) std::_Exit(1);
    if (p > 0) std::_Exit(0);
  }
  Supervisor s(n);
  std::_Exit(s.run(foreground));
}

SysResult<std::shared_ptr<ControllerLink>> ControllerLink::connect() {
  const char* v = std::getenv("OD_SERVICE_FD");
  int fd = -1;
  if (v) {
    std::string_view t(v);
    int n = -1;
    auto r = std::from_chars(t.data(), t.data() + t.size(), n);
    if (r.ec == std::errc() && r.ptr == t.data() + t.size() && n >= 3) {
      int type = 0;
      socklen_t len = sizeof type;
      if (::getsockopt(n, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM) fd = n;
    }
  }
  ::unsetenv("OD_SERVICE_FD");
  if (fd < 0) return std::unexpected(sys_error(kErrControllerConnect));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // The service ends with its supervisor rather than run on unsupervised.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  return std::make_shared<ControllerLink>(fd);
}

ControllerLink::~ControllerLink() {
  if (fd_ >= 0) ::close(fd_);
}

bool ControllerLink::report(const ServiceStatus& st) {
  std::lock_guard lk(write_mu_);
  std::string line = "status " + status_line(st) + "\n";
  return ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size());
}

void ControllerLink::run_controls(const std::function<void(uint32_t, uint32_t)>& handler) {
  std::string in;
  char buf[256];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    in.append(buf, size_t(n));
    if (in.size() > 4096) in.clear();
    size_t nl;
    while ((nl = in.find('\n')) != std::string::npos) {
      std::string line = in.substr(0, nl);
      in.erase(0, nl + 1);
      uint32_t control = 0, event = 0;
      if (std::sscanf(line.c_str(), "control %u %u", &control, &event) >= 1) handler(control, event);
    }
  }
}

}  // namespace platform::services
