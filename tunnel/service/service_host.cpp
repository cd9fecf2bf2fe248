#include "platform/service_manager.hpp"
#include "tunnel/service/service_host.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "platform/child_process.hpp"
#include "platform/data_protection.hpp"
#include "platform/machine_rights.hpp"
#include "platform/service_supervisor.hpp"
#include "platform/service_table.hpp"
#include "tunnel/config/audit.hpp"
#include "tunnel/config/config.hpp"
#include "tunnel/config/watch.hpp"
#include "tunnel/service/service_body.hpp"

namespace service {
namespace {

namespace svc = platform::services;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kName(kServiceName);
const std::string kBootUnit = "ondara-tunnel.service";
constexpr uint32_t kAccepted = svc::kAcceptStop | svc::kAcceptShutdown;
// How long an uninstalled service may take to stop before it is ended (three times the wait
// its stop announces), and how long an installation waits for such a service to go.
constexpr auto kDeletionWait = std::chrono::seconds(15);

// What follows the installing process into the service: the folders and the
// relay it works with, and the trust settings of a test or private relay.
constexpr const char* kCarried[] = {"ProgramData",       "OD_TUNNEL_DIR",  "OD_TUNNEL_RELAY", "OD_TUNNEL_ONDARA_DIR",
                                    "VN_ORG_TICKET_KEY", "SSL_CERT_FILE", "OD_SERVICE_OWNER"};

std::unexpected<Error> sys_fail(const svc::SysError& e) { return base::fail(e.text); }

Result<int> run_quiet(const std::vector<std::string>& argv) { return platform::run_system_tool(argv); }

bool account_exists() { return ::getpwnam(std::string(kAccountUser).c_str()) != nullptr; }

fs::path own_program() {
  auto exe = platform::own_executable();
  return exe ? fs::path(*exe) : fs::path();
}

std::vector<std::string> carried_environment() {
  std::vector<std::string> out;
  for (const char* name : kCarried)
    if (const char* v = std::getenv(name)) out.push_back(std::string(name) + "=" + v);
  return out;
}

fs::path setup_lock_path() { return svc::table_root() / "OndaraTunnelSetup.lock"; }

// ---- the program under the manager ----

std::shared_ptr<svc::ControllerLink> g_link;  // the status handle, set once before the first report
std::atomic<uint32_t> g_checkpoint{0};
std::atomic<allow::Watch<bool>*> g_stop_tx{nullptr};

void report(uint32_t state, uint32_t controls, uint32_t win32, uint32_t specific, uint32_t wait_hint) {
  if (!g_link) return;
  svc::ServiceStatus st;
  st.state = state;
  st.controls = controls;
  st.win32_exit = win32;
  st.specific_exit = specific;
  st.wait_hint = wait_hint;
  st.checkpoint = state == svc::kStopped ? 0 : g_checkpoint.fetch_add(1);
  (void)g_link->report(st);
}

void handler(uint32_t control, uint32_t /*event*/) {
  if (control == svc::kControlStop || control == svc::kControlShutdown) {
    if (auto* tx = g_stop_tx.load()) tx->set(true);
    report(svc::kStopPending, 0, 0, 0, 5000);
  } else if (control == svc::kControlInterrogate) {
    report(svc::kRunning, kAccepted, 0, 0, 0);
  }
}

void service_main(std::shared_ptr<svc::ControllerLink> link) {
  g_link = std::move(link);
  report(svc::kStartPending, 0, 0, 0, 3000);
  audit::log("service_start",
             {{"enrolled", enrolled(config::data_dir())}, {"pid", ::getpid()}, {"stage", "scm"}});
  // Lives to the end of the process: the control thread may still touch it.
  static allow::Watch<bool> stop_channel(false);
  allow::Watch<bool>* expected = nullptr;
  g_stop_tx.compare_exchange_strong(expected, &stop_channel);
  // The manager's controls arrive on their own thread, as the dispatcher's would.
  std::thread([l = g_link] { l->run_controls(handler); }).detach();
  activation::BodyResult result;
  try {
    // RUNNING only once configuration and key are loaded: a start that cannot work goes
    // from START_PENDING to STOPPED, so activation never takes it for a running service.
    auto prepared = prepare();
    if (!prepared) {
      result = std::unexpected(prepared.error());
    } else if (*prepared) {
      report(svc::kRunning, kAccepted, 0, 0, 0);
      result = run_prepared(**prepared, *g_stop_tx.load());
    }
  } catch (const std::exception& e) {
    audit::log("service_failed", {{"error", std::string("panic: ") + e.what()}});
    result = std::unexpected(Ended{std::nullopt, Error(std::string("panic: ") + e.what())});
  } catch (...) {
    audit::log("service_failed", {{"error", "panic: panic"}});
    result = std::unexpected(Ended{std::nullopt, Error("panic: panic")});
  }
  auto [win32, specific] = activation::exit_code_of(result);
  report(svc::kStopped, 0, win32, specific, 0);
}

}  // namespace

Status ensure_account() {
  if (account_exists()) return base::ok();
  const std::string user(kAccountUser);
  int last = 0;
  // Another installer may hold the user database for a moment.
  for (int i = 0; i < 20 && !account_exists(); ++i) {
    auto rc = run_quiet({"/usr/sbin/useradd", "--system", "--user-group", "--no-create-home", "--home-dir",
                         "/nonexistent", "--shell", "/usr/sbin/nologin", user});
    if (!rc) return base::fail(rc.error());
    last = *rc;
    if (*rc == 0 || account_exists()) break;
    std::this_thread::sleep_for(250ms);
  }
  if (!account_exists())
    return base::fail("account " + user + " could not be created (useradd exit " + std::to_string(last) + ")");
  return base::ok();
}

std::string_view mode_text(StartMode m) { return m == StartMode::Auto ? "Auto" : "Demand"; }

bool is_elevated() { return ::geteuid() == 0; }

SetupLock SetupLock::take(std::chrono::milliseconds limit) {
  std::error_code ec;
  fs::create_directories(svc::table_root(), ec);
  int fd = ::open(setup_lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return SetupLock(-1);
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return SetupLock(fd);
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(50ms);
  }
  ::close(fd);
  return SetupLock(-1);
}

SetupLock::~SetupLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

std::expected<void, activation::ScmError> WinScm::open() {
  if (opened_) return {};
  if (auto d = svc::open(kName); !d) return std::unexpected(activation::ScmError{"open service OndaraTunnel", d.error().code});
  opened_ = true;
  return {};
}

bool WinScm::elevated() { return is_elevated(); }
bool WinScm::enrolled() { return service::enrolled(config::data_dir()); }

std::expected<void, activation::ScmError> WinScm::set_auto() {
  if (auto o = open(); !o) return o;
  auto d = svc::open(kName);
  if (!d) return std::unexpected(activation::ScmError{"set start type AUTO", d.error().code});
  d->start_type = svc::kStartAuto;
  if (auto r = svc::change_config(kName, *d); !r)
    return std::unexpected(activation::ScmError{"set start type AUTO", r.error().code});
  return {};
}

std::expected<void, uint32_t> WinScm::start() {
  if (auto o = open(); !o) return std::unexpected(o.error().code);
  if (auto r = svc::start(kName); !r) return std::unexpected(r.error().code);
  return {};
}

std::expected<activation::ScmStatus, uint32_t> WinScm::status() {
  if (auto o = open(); !o) return std::unexpected(o.error().code);
  auto st = svc::query(kName);
  if (!st) return std::unexpected(st.error().code);
  return activation::ScmStatus{st->state, st->win32_exit, st->specific_exit};
}

void WinScm::sleep(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

namespace {

// The service's account unseals the device key with the machine sealing key: the key
// (made now when missing) becomes readable for its group, and the folder holding it
// searchable, without listing, for it.
Status share_machine_key(gid_t gid) {
  namespace dp = platform::data_protection;
  auto file = dp::key_file(dp::Scope::Machine);
  if (!file) return base::ok();  // no machine folder: nothing is sealed for the machine either
  std::error_code ec;
  if (!fs::exists(*file, ec)) (void)dp::protect({}, {}, dp::Scope::Machine);
  // Where Ondara's service runs, the key is its program group's; the tunnel's account joins it.
  if (machine_rights::program_group()) {
    if (auto st = machine_rights::add_to_program_group(std::string(kAccountUser)); !st) return st;
    gid = *machine_rights::program_group();
  }
  int fd = ::open(file->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::fail(file->string() + ": " + std::strerror(errno));
  struct stat sb{};
  const bool okay = ::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && ::fchown(fd, 0, gid) == 0 && ::fchmod(fd, 0640) == 0;
  const int err = errno;
  ::close(fd);
  if (!okay) return base::fail(file->string() + ": " + std::strerror(err ? err : EINVAL));
  const fs::path folder = file->parent_path();
  const auto perms = fs::status(folder, ec).permissions();
  if (ec) return base::fail(folder.string() + ": " + ec.message());
  const auto search = fs::perms::group_exec | fs::perms::others_exec;
  if ((perms & search) != search) {
    fs::permissions(folder, search, fs::perm_options::add, ec);
    if (ec) return base::fail(folder.string() + ": " + ec.message());
  }
  return base::ok();
}

}  // namespace

Status secure_data_dir() {
  const fs::path dir = config::data_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::fail("creating " + dir.string() + ": " + ec.message());
  auto failed = [&](const std::string& why) {
    return base::fail("icacls on " + dir.string() + " failed: " + why +
                      " (is the OndaraTunnel service installed? `od-tunnel install`)");
  };
  const group* g = ::getgrnam(std::string(kAccountUser).c_str());
  // No service here (yet): nobody but root reads the folder; `od-tunnel install` opens it to the
  // service's group later.
  if (!g) {
    if (::chown(dir.c_str(), 0, 0) != 0) return failed("chown: " + std::string(std::strerror(errno)));
    if (::chmod(dir.c_str(), 0700) != 0) return failed("chmod: " + std::string(std::strerror(errno)));
    return base::ok();
  }
  const gid_t gid = g->gr_gid;
  if (::chown(dir.c_str(), 0, gid) != 0) return failed("chown: " + std::string(std::strerror(errno)));
  if (::chmod(dir.c_str(), 02770) != 0) return failed("chmod: " + std::string(std::strerror(errno)));
  // What is already there becomes readable for the service's group; links are not followed.
  // The audit log is appended to by both sides.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!e.is_regular_file(ec) || e.is_symlink(ec)) continue;
    int fd = ::open(e.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    const mode_t mode = e.path().filename() == "audit.log" ? 0660 : 0640;
    const bool okay = ::fchown(fd, 0, gid) == 0 && ::fchmod(fd, mode) == 0;
    const int err = errno;
    ::close(fd);
    if (!okay) return failed(e.path().filename().string() + ": " + std::strerror(err));
  }
  if (auto st = share_machine_key(gid); !st) return failed(st.error().text());
  return base::ok();
}

Status install() {
  if (!is_elevated()) return base::fail("administrator rights needed");
  const fs::path program = own_program();
  if (program.empty()) return base::fail("own program path unknown");
  SetupLock lock = SetupLock::take();
  const StartMode mode = enrolled(config::data_dir()) ? StartMode::Auto : StartMode::Demand;
  // A service uninstalled a moment ago may still be stopping: it goes first.
  if (auto w = svc::wait_out_deletion(kName, kDeletionWait); !w)
    return base::fail("service " + kName + " is still being removed (uninstalled, not yet stopped): " + w.error().text);
  if (auto st = ensure_account(); !st) return st;
  svc::ServiceDefinition def;
  if (auto cur = svc::open(kName)) def = *cur;
  def.program = program;
  def.args = {"--service"};
  def.display_name = std::string(kDisplayName);
  def.start_type = mode == StartMode::Auto ? svc::kStartAuto : svc::kStartDemand;
  def.env = carried_environment();
  def.description = std::string(kDescription);
  def.account = std::string(kAccountUser);
  def.failure_actions.reset_period_s = 3600;
  def.failure_actions.restart_delays_ms = {5000, 10000, 30000};
  // A stop with a failure code (the agent could not start) is restarted like a crash.
  def.failure_actions.on_non_crash_failures = true;
  if (svc::is_installed(kName)) {
    if (auto r = svc::change_config(kName, def); !r) return sys_fail(r.error());
  } else if (auto r = svc::create(kName, def); !r) {
    return sys_fail(r.error());
  }
  // Start at boot where systemd runs; elsewhere the manager's start is all there is.
  if (auto unit = svc::install_boot_unit(kName, kBootUnit, program, svc::systemd_runs()); !unit)
    return base::fail("boot unit " + kBootUnit + ": " + unit.error().text());
  if (auto st = secure_data_dir(); !st) return st;
  audit::log("service_installed", {{"account", kAccount}, {"start", mode_text(mode)}});
  return base::ok();
}

namespace {

// What the service's group was given goes back to root's group: a later account that
// happens to get the same number must not read the device key or the machine key.
void return_to_root(gid_t gid) {
  auto regroup = [gid](const fs::path& p) {
    struct stat sb{};
    if (::lstat(p.c_str(), &sb) == 0 && sb.st_gid == gid && !S_ISLNK(sb.st_mode)) (void)::chown(p.c_str(), 0, 0);
  };
  const fs::path dir = config::data_dir();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) regroup(e.path());
  regroup(dir);
  if (auto key = platform::data_protection::key_file(platform::data_protection::Scope::Machine)) regroup(*key);
}

// The account exists for the service only (Windows' virtual service account goes with the
// service); it goes once the service's processes have ended.
Status remove_account() {
  const group* g = ::getgrnam(std::string(kAccountUser).c_str());
  const bool had_group = g != nullptr;
  const gid_t gid = g ? g->gr_gid : 0;
  int last = 0;
  for (int i = 0; i < 20 && account_exists(); ++i) {
    // --force: userdel counts every process of the account's number on the machine, and the
    // service that ran as the account has ended.
    auto rc = run_quiet({"/usr/sbin/userdel", "--force", std::string(kAccountUser)});
    if (!rc) return base::fail(rc.error());
    if ((last = *rc) == 0) break;
    std::this_thread::sleep_for(250ms);  // the user table locked by another tool
  }
  if (account_exists())
    return base::fail("account " + std::string(kAccountUser) + " could not be removed (userdel exit " +
                      std::to_string(last) + ")");
  // userdel takes the account's own group along; one left behind (it had other members) stays.
  if (had_group) return_to_root(gid);
  return base::ok();
}

}  // namespace

Status uninstall() {
  if (!is_elevated()) return base::fail("administrator rights needed");
  if (auto d = svc::open(kName); !d) return sys_fail(d.error());
  (void)svc::control(kName, svc::kControlStop);
  // Already marked (an uninstallation that was cut short): this one sees it through.
  auto r = svc::remove(kName);
  if (!r && r.error().code != svc::kErrMarkedForDelete) return sys_fail(r.error());
  // A unit left behind would only start a supervisor that finds no service.
  (void)svc::remove_boot_unit(kBootUnit);
  if (r) audit::log("service_uninstalled", json::object());
  // Done only once it is gone: a reinstallation right after must not find it marked, and
  // the account goes only after the program that ran as it.
  if (auto gone = svc::finish_deletion(kName, kDeletionWait); !gone)
    return base::fail("service " + kName + " did not stop after it was uninstalled: " + gone.error().text);
  auto removed = remove_account();
  // Nothing is set up for the service any more; a setup that waits takes a new lock file.
  std::error_code ec;
  fs::remove(setup_lock_path(), ec);
  return removed;
}

Result<bool> restart_if_running() {
  if (auto d = svc::open(kName); !d) return sys_fail(d.error());
  auto st = svc::query(kName);
  if (!st || st->state != svc::kRunning) return false;
  (void)svc::control(kName, svc::kControlStop);
  for (int i = 0; i < 150; ++i) {
    auto q = svc::query(kName);
    if (!q || q->state == svc::kStopped) break;
    std::this_thread::sleep_for(100ms);
  }
  // The stopped service's supervisor lingers a moment after the STOPPED report.
  auto started = svc::start(kName);
  for (int i = 0; i < 40 && !started && started.error().code == svc::kErrAlreadyRunning; ++i) {
    std::this_thread::sleep_for(50ms);
    if (auto q = svc::query(kName); q && q->state != svc::kStopped) break;
    started = svc::start(kName);
  }
  if (!started) return sys_fail(started.error());
  audit::log("service_restarted", {{"reason", "ports"}});
  return true;
}

Status activate_by(std::string_view by) {
  SetupLock lock = SetupLock::take();
  WinScm scm;
  auto out = activation::activate_with(scm, std::chrono::seconds(15), by,
                                       [](std::string_view event, const json& detail) { audit::log(event, detail); });
  if (!out) return base::fail(activation::text(out.error()));
  return base::ok();
}

Status activate() { return activate_by("activate"); }

Status run() {
  auto link = svc::ControllerLink::connect();
  if (!link) return base::fail(link.error().text);
  service_main(std::move(*link));
  return base::ok();
}

}  // namespace service
