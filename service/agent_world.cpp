// The supervision's real world: login sessions from utmp (or a JSON fixture
// named by OD_SESSIONS), the agent started as the session's user, and the
// process-wide agent slot.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "app/config_dir.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "host/consent_files.hpp"
#include "host/published.hpp"
#include "host/service_bits.hpp"
#include "platform/machine_rights.hpp"
#include "platform/registry.hpp"
#include "service/install_service.hpp"
#include "service/logs.hpp"
#include "service/procs.hpp"
#include "service/agent_world.hpp"

namespace service {
namespace {

using nlohmann::json;

std::mutex g_slot_mu;
// Pid of the started agent until it is reaped, 0 for none; read and written under g_slot_mu. The
// system does not give an unreaped child's pid to another process, so a signal sent to it cannot
// hit a stranger.
pid_t g_agent = 0;

// One reading of the sessions. Only the fixture sets last_user; without it last_console_user asks
// the registry.
struct SessionFacts {
  std::optional<uint32_t> console;
  std::vector<UserSession> sessions;
  std::optional<std::string> last_user;
};

// A file that cannot be read or is no JSON object gives empty facts, without falling back to utmp.
// An entry without an unsigned id is left out and the others stay.
SessionFacts read_fixture(const std::string& path) {
  SessionFacts f;
  auto text = base::read_file(path, 256 * 1024);
  if (!text) return f;
  json j = json::parse(*text, nullptr, false);
  if (!j.is_object()) return f;
  if (auto c = j.find("console"); c != j.end() && c->is_number_unsigned()) f.console = c->get<uint32_t>();
  if (auto l = j.find("last_console_user"); l != j.end() && l->is_string()) f.last_user = l->get<std::string>();
  if (auto s = j.find("sessions"); s != j.end() && s->is_array()) {
    for (const auto& e : *s) {
      if (!e.is_object() || !e.contains("id") || !e["id"].is_number_unsigned()) continue;
      UserSession u;
      u.id = e["id"].get<uint32_t>();
      u.user = e.value("user", "");
      u.connect_time = e.value("connect_time", int64_t(0));
      u.active = e.value("active", false);
      u.remote = e.value("remote", false);
      u.display = e.value("display", "");
      u.xauthority = e.value("xauthority", "");
      f.sessions.push_back(std::move(u));
    }
  }
  return f;
}

constexpr uint32_t kLogonConsole = 1;

SessionFacts read_utmp() {
  SessionFacts f;
  setutxent();
  while (utmpx* u = getutxent()) {
    if (u->ut_type != USER_PROCESS) continue;
    UserSession s;
    // utmp fields are fixed arrays that need no final zero when full, so the length is bounded by
    // the array.
    s.user = std::string(u->ut_user, strnlen(u->ut_user, sizeof u->ut_user));
    std::string host(u->ut_host, strnlen(u->ut_host, sizeof u->ut_host));
    std::string line(u->ut_line, strnlen(u->ut_line, sizeof u->ut_line));
    s.id = uint32_t(u->ut_session > 0 ? u->ut_session : u->ut_pid);
    s.connect_time = u->ut_tv.tv_sec;
    // Signal 0 delivers nothing and only asks whether the login process still exists; a record can
    // outlive it.
    s.active = u->ut_pid > 0 && ::kill(u->ut_pid, 0) == 0;
    // A host of ":0" means a local display, a host name means remote. An empty host means local,
    // with the display taken from the line if that starts with a colon.
    s.remote = !host.empty() && host[0] != ':';
    if (!host.empty() && host[0] == ':') s.display = host;
    else if (!line.empty() && line[0] == ':') s.display = line;
    if (!s.remote && !s.display.empty() && !f.console) f.console = s.id;
    f.sessions.push_back(std::move(s));
  }
  endutxent();
  // Nobody at a display: the console shows its logon screen, as a PC does after boot, and
  // the agent runs there as root. No login session has this id (it would be init's).
  if (!f.console) f.console = kLogonConsole;
  return f;
}

SessionFacts facts() {
  if (auto p = base::env("OD_SESSIONS"); p && !p->empty()) return read_fixture(*p);
  return read_utmp();
}

const char* kBasePath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

class RealWorld final : public AgentWorld {
 public:
  // Takes a new snapshot. sessions, user_token, start_agent and last_console_user work on it, so
  // this call comes first; before it the session list is empty.
  std::optional<uint32_t> console_session() override {
    facts_ = facts();
    return facts_.console;
  }
  std::vector<UserSession> sessions() override { return facts_.sessions; }
  std::string last_console_user() override {
    if (facts_.last_user) return *facts_.last_user;
    return platform::registry::read_string(platform::registry::Hive::LocalMachine,
                                           "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\LogonUI",
                                           "LastLoggedOnSAMUser")
        .value_or("");
  }
  bool remote_session_active() override {
    auto p = hostside::Published::load_store();
    if (!p || !p->remote) return false;
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // A published state counts for 30 seconds, so one left behind by a dead process goes stale: an
    // `at` of 1000 holds at 1029 and no longer at 1030.
    return int64_t(p->at) + 30 > now.count();
  }
  std::string read_desktop_file() override {
    return base::read_file(service::desktop_file(), 4096).value_or("");
  }
  void write_desktop_file(std::string_view name) override {
    (void)base::write_file_atomic(service::desktop_file(), name);
  }
  bool user_token(uint32_t session) override {
    for (const auto& s : facts_.sessions)
      if (s.id == session && s.active && !base::trim(s.user).empty())
        return ::getpwnam(std::string(base::trim(s.user)).c_str()) != nullptr;
    return false;
  }
  Result<pid_t> start_agent(uint32_t session, std::string_view, bool system) override {
    const UserSession* s = nullptr;
    for (const auto& u : facts_.sessions)
      if (u.id == session) s = &u;
    // The agent asks its questions through the consent folder: it must be its user's.
    uid_t uid = 0;
    gid_t gid = 0;
    if (!system && s) {
      if (passwd* pw = ::getpwnam(std::string(base::trim(s->user)).c_str())) uid = pw->pw_uid, gid = pw->pw_gid;
    }
    if (auto st = confirmsite::prepare_exchange_dir(uid, gid); !st) log("consent folder: " + st.error().text());
    auto pid = spawn_in_session(s, system, {exe_path_text(), "--tray", "--agent"});
    // The old pid is overwritten unseen, so the previous agent must have ended and been reaped
    // before this call.
    if (pid) {
      std::lock_guard lk(g_slot_mu);
      g_agent = *pid;
    }
    return pid;
  }
  // waitpid gives 0 while the child runs. With any other result the slot is emptied, and a child
  // that has just ended is reaped by this very call. Holding the lock keeps kill_agent from taking
  // the pid in between.
  bool agent_running() override {
    std::lock_guard lk(g_slot_mu);
    if (g_agent <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(g_agent, &status, WNOHANG);
    if (r == 0) return true;
    g_agent = 0;
    return false;
  }
  // The qualifier matters: the bare name would find this member and recurse. The same holds for
  // log.
  void kill_agent() override { service::kill_agent(); }
  void log(std::string_view line) override { service::log(line); }

 private:
  SessionFacts facts_;
};

}  // namespace

std::unique_ptr<AgentWorld> real_world() { return std::make_unique<RealWorld>(); }

std::vector<UserSession> current_sessions() { return facts().sessions; }
std::optional<uint32_t> current_console_session() { return facts().console; }

// Emptying the slot under the lock leaves one caller to kill and reap the pid; the blocking wait
// runs with the lock free.
void kill_agent() {
  pid_t pid;
  {
    std::lock_guard lk(g_slot_mu);
    pid = g_agent;
    g_agent = 0;
  }
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// argv[0] must be a path, since execve does not search PATH. On success the caller owns the
// returned pid and has to reap it.
Result<pid_t> spawn_in_session(const UserSession* session, bool system, const std::vector<std::string>& argv) {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups{0};
  std::string home = "/root", user = "root", shell = "/bin/sh";
  if (!system) {
    if (!session) return base::fail("no such session");
    std::string name(base::trim(session->user));
    passwd* pw = ::getpwnam(name.c_str());
    if (!pw) return base::fail("unknown user " + name);
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    home = pw->pw_dir;
    user = pw->pw_name;
    shell = pw->pw_shell ? pw->pw_shell : "/bin/sh";
    int n = 64;
    groups.assign(size_t(n), 0);
    // With too little room the call returns -1 and puts the needed count in n: a user in 70 groups
    // fails at 64 and fits at the second try. If that fails too, the primary group stands in for
    // the list.
    if (::getgrouplist(user.c_str(), gid, groups.data(), &n) < 0) {
      groups.assign(size_t(n), 0);
      if (::getgrouplist(user.c_str(), gid, groups.data(), &n) < 0) n = 0;
    }
    groups.resize(size_t(std::max(n, 0)));
    if (groups.empty()) groups.push_back(gid);
    // The rights the service gives its agent: the machine's secrets, through the program's group.
    if (auto program = machine_rights::program_group();
        program && std::find(groups.begin(), groups.end(), *program) == groups.end())
      groups.push_back(*program);
  }
  std::vector<std::string> env{"PATH=" + std::string(kBasePath), "HOME=" + home, "USER=" + user, "LOGNAME=" + user,
                               "SHELL=" + shell};
  std::string display = session && !session->display.empty() ? session->display : ":0";
  env.push_back("DISPLAY=" + display);
  if (session && !session->xauthority.empty()) env.push_back("XAUTHORITY=" + session->xauthority);
  else if (::access((home + "/.Xauthority").c_str(), F_OK) == 0) env.push_back("XAUTHORITY=" + home + "/.Xauthority");
  if (session) env.push_back("OD_AGENT_SESSION=" + std::to_string(session->id));
  std::string runtime = "/run/user/" + std::to_string(uid);
  if (::access(runtime.c_str(), F_OK) == 0) env.push_back("XDG_RUNTIME_DIR=" + runtime);
  for (auto& e : carried_environment())
    if (!e.starts_with("OD_SESSIONS=")) env.push_back(e);

  std::vector<std::string> a = argv;
  // These pointers lead into `a` and `env`, so neither may change from here on. They are built
  // before the fork because an allocation in the child could wait for ever on a heap lock that
  // another thread held.
  std::vector<char*> args, envp;
  for (auto& s : a) args.push_back(s.data());
  args.push_back(nullptr);
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  int errpipe[2];
  // Carries the child's errno back. A successful execve closes the write end through O_CLOEXEC,
  // and the read below returns 0; a failure sends sizeof e bytes.
  if (::pipe2(errpipe, O_CLOEXEC) != 0) return base::fail(std::strerror(errno));
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(errpipe[0]);
    ::close(errpipe[1]);
    return base::fail(std::strerror(e));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on: the service has other threads.
    int e = 0;
    ::setsid();
    // setuid comes last, because without root the two calls before it would be refused.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) e = errno;
    // The death signal is set after the change of user, since that change clears it. It follows
    // the thread that forked, not the whole process, so that thread has to live as long as the
    // agent should.
    if (e == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // The parent may have died before the signal was armed, and then it would never come.
      if (::getppid() != parent) ::_exit(1);
      if (::chdir(home.c_str()) != 0) (void)::chdir("/");
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      // No other descriptor of the service goes along (one opened without O_CLOEXEC would).
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execve(args[0], args.data(), envp.data());
      e = errno;
    }
    (void)!::write(errpipe[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(errpipe[1]);
  int e = 0;
  ssize_t n;
  do {
    n = ::read(errpipe[0], &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  ::close(errpipe[0]);
  if (n == ssize_t(sizeof e)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return base::fail(std::strerror(e));
  }
  return pid;
}

}  // namespace service
