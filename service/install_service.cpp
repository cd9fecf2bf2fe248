#include "platform/service_manager.hpp"
#include "service/install_service.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "app/config_dir.hpp"
#include "base/files.hpp"
#include "host/consent_files.hpp"
#include "platform/machine_rights.hpp"
#include "platform/service_table.hpp"
#include "security/identity.hpp"
#include "security/device_password.hpp"
#include "service/autostart.hpp"
#include "service/logs.hpp"
#include "service/procs.hpp"
#include "service/run_as_admin.hpp"
#include "service/service_main.hpp"

extern char** environ;

namespace service {
namespace {

namespace svc = platform::services;
namespace fs = std::filesystem;

// What follows the installing process into the service; OD_TUNNEL_RELAY goes on to the
// tunnel program the service enrols, so a deployment's own relay reaches both.
constexpr const char* kCarried[] = {"ProgramData",   "ProgramFiles", "ProgramW6432",     "APPDATA",
                                    "XDG_CONFIG_HOME", "XDG_DATA_HOME", "SSL_CERT_FILE",  "OD_SESSIONS",
                                    "OD_SERVICE_OWNER", "OD_TUNNEL_RELAY", "LANG"};

bool same_components(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  fs::path ca = fs::weakly_canonical(a, ec), cb = fs::weakly_canonical(b, ec);
  return ca == cb;
}

// The files of the machine folder whose readers are fixed, and who reads them besides root:
// every program (the identity), the program's own processes (the agent in a user's session;
// the secrets), or the service alone (a code not yet redeemed).
struct Secret {
  const char* name;
  machine_rights::Reader reader;
};
constexpr Secret kSecrets[] = {{"identity.txt", machine_rights::Reader::Everyone},
                               {"password.txt", machine_rights::Reader::Program},
                               {"protect-machine.key", machine_rights::Reader::Program},
                               {"passwords.json", machine_rights::Reader::Program},
                               {"meet_tickets.json", machine_rights::Reader::Program},
                               {"pending-setup.json", machine_rights::Reader::ServiceOnly}};

// The machine folder: root's and 0755, so nobody else can plant the set-up job or the
// consent files that root acts on; its secrets root's and the program's. Each failure is one text.
std::vector<std::string> secure_machine_folder(const fs::path& folder) {
  std::vector<std::string> failures;
  if (::chown(folder.c_str(), 0, 0) != 0) failures.push_back("chown " + folder.string() + ": " + std::strerror(errno));
  if (::chmod(folder.c_str(), 0755) != 0) failures.push_back("chmod " + folder.string() + ": " + std::strerror(errno));
  for (const Secret& s : kSecrets) {
    struct stat sb{};
    const fs::path file = folder / s.name;
    if (::lstat(file.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) continue;
    if (auto st = machine_rights::restrict_secret(file, s.reader); !st) failures.push_back(st.error().text());
  }
  // The agent's consent questions: root's until the service starts an agent as a session's
  // user; a running agent's folder stays its own.
  struct stat sb{};
  const bool made = ::lstat(confirmsite::exchange_dir_in(folder).c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
  if (auto st = confirmsite::prepare_exchange_dir_in(folder, made ? sb.st_uid : 0, made ? sb.st_gid : 0); !st)
    failures.push_back(st.error().text());
  for (const auto& f : failures) log("permissions failed: " + f);
  return failures;
}

constexpr const char* kBootUnit = "ondara.service";
// The tunnel service's account, which reads the machine key too.
constexpr const char* kTunnelAccount = "ondara-tunnel";

}  // namespace

std::vector<std::string> carried_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("VN_")) out.emplace_back(v);
  }
  for (const char* name : kCarried)
    if (auto v = base::env(name)) out.push_back(std::string(name) + "=" + *v);
  // A PC set up against its own relay has its tunnel use that relay too.
  if (!base::env("OD_TUNNEL_RELAY"))
    if (auto relay = base::env("VN_RELAY"); relay && !base::trim(*relay).empty())
      out.push_back("OD_TUNNEL_RELAY=" + *relay);
  return out;
}

svc::ServiceDefinition service_definition() {
  svc::ServiceDefinition d;
  d.program = exe_path_text();
  d.args = {"--service"};
  d.display_name = std::string(kDisplayName);
  d.description = description_text();
  d.start_type = svc::kStartAuto;
  d.failure_actions.reset_period_s = 3600;
  d.failure_actions.restart_delays_ms = {5000, 10000, 30000};
  d.env = carried_environment();
  return d;
}

fs::path boot_unit_path() { return svc::boot_unit_dir() / kBootUnit; }

Status install_service() {
  if (!token_is_elevated()) return base::fail("Administrator-Rechte noetig");
  auto machine = app_settings::machine_config_dir();
  if (!machine) return base::fail("ProgramData unbekannt");
  if (auto st = machine_rights::ensure_machine_folder(*machine); !st) return st;
  // The group through which the agent in a user's session reads the machine's secrets.
  if (auto st = machine_rights::ensure_program_group(); !st) log("program group: " + st.error().text());
  if (::getpwnam(kTunnelAccount))
    if (auto st = machine_rights::add_to_program_group(kTunnelAccount); !st) log("program group: " + st.error().text());
  std::error_code ec;
  fs::path user = app_settings::user_config_dir();
  if (!same_components(user, *machine)) {
    for (const char* name : {"identity.txt", "password.txt", "partners.json", "name.txt", "noupdate"}) {
      if (fs::exists(user / name, ec) && !fs::exists(*machine / name, ec))
        fs::copy_file(user / name, *machine / name, ec);
    }
  }
  if (!fs::exists(*machine / "password.txt", ec)) {
    if (auto st = crypto::write_password_file(*machine / "password.txt", app_account::random_password()); !st)
      return st;
  }
  // Made here, by root: an agent first started as a session's user could not store one.
  if (!file_exists_in(*machine, "identity.txt")) (void)crypto::machine_identity_in(*machine);
  auto rights = secure_machine_folder(*machine);

  svc::ServiceDefinition def = service_definition();
  // A service removed a moment ago may still be stopping: it goes first.
  if (auto w = svc::wait_out_deletion(kServiceName, std::chrono::seconds(20)); !w)
    return base::fail("Dienst " + std::string(kServiceName) + " wird noch entfernt (noch nicht angehalten): " + w.error().text);
  if (auto cur = svc::open(kServiceName)) {
    cur->start_type = svc::kStartAuto;
    cur->program = def.program;
    cur->args = def.args;
    cur->display_name = def.display_name;
    cur->env = def.env;
    (void)svc::change_config(kServiceName, *cur);
  } else if (cur.error().code == svc::kErrDoesNotExist) {
    if (auto r = svc::create(kServiceName, def); !r) return base::fail(r.error().text);
  } else {
    return base::fail(cur.error().text);
  }
  (void)set_description(kServiceName);
  if (auto cur = svc::open(kServiceName)) {
    cur->failure_actions = def.failure_actions;
    (void)svc::change_config(kServiceName, *cur);
  }
  // Where systemd runs, the service is the unit's; elsewhere (or when systemd would not
  // start it) the manager's own start.
  bool started = false;
  if (auto unit = svc::install_boot_unit(kServiceName, kBootUnit, def.program, svc::systemd_runs()); !unit)
    log("boot unit not written: " + unit.error().text());
  else if (*unit) {
    if (auto st = svc::start_boot_unit(kBootUnit); !st) log("boot unit not started: " + st.error().text());
    else started = true;
  }
  if (!started) (void)svc::start(kServiceName);
  if (autostart::run_entry()) {
    (void)autostart::set_run_entry(false);
    log("Autostart abgeschaltet - der Dienst startet Vantora jetzt");
  }
  if (!rights.empty()) {
    std::string all;
    for (const auto& r : rights) all += (all.empty() ? "" : "; ") + r;
    return base::fail("Rechte am Maschinenordner nicht gesetzt: " + all);
  }
  return base::ok();
}

Status uninstall_service() {
  if (!token_is_elevated()) return base::fail("Administrator-Rechte noetig");
  auto def = svc::open(kServiceName);
  if (!def) return base::fail(def.error().text);
  // A service that systemd runs stops through systemd, which would otherwise see its unit fail.
  if (auto st = svc::remove_boot_unit(kBootUnit); !st) log("boot unit not removed: " + st.error().text());
  (void)svc::control(kServiceName, svc::kControlStop);
  for (int i = 0; i < 30; ++i) {
    auto st = svc::query(kServiceName);
    if (!st || st->state == svc::kStopped) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (auto r = svc::remove(kServiceName); !r) return base::fail(r.error().text);
  if (auto machine = app_settings::machine_config_dir()) {
    std::vector<fs::path> files;
    for (const Secret& s : kSecrets) files.push_back(*machine / s.name);
    if (auto st = machine_rights::remove_program_group(files); !st) log("program group: " + st.error().text());
  }
  if (!autostart::run_entry()) {
    (void)autostart::set_run_entry(true);
    log("Autostart wieder eingeschaltet");
  }
  return base::ok();
}

bool is_installed() { return svc::is_installed(kServiceName); }

bool is_running() {
  auto st = svc::query(kServiceName);
  return st && st->state == svc::kRunning;
}

bool token_is_elevated() { return ::geteuid() == 0; }

bool file_exists_in(const fs::path& folder, std::string_view name) {
  struct stat sb{};
  return ::stat((folder / std::string(name)).c_str(), &sb) == 0;
}

namespace {

// Elevated: the work and its line. Otherwise the same option again through the elevation
// prompt, which does the work.
int service_command(bool install) {
  if (token_is_elevated()) {
    if (auto st = install ? install_service() : uninstall_service(); !st) {
      const std::string line = "FAIL: " + st.error().text() + "\n";
      std::fputs(line.c_str(), stdout);
      std::fflush(stdout);
      std::fputs(line.c_str(), stderr);
      return 1;
    }
    std::puts(install ? "Dienst installiert und gestartet." : "Dienst gestoppt und entfernt.");
    return 0;
  }
  // A copy the elevation started that is still not root never asks again.
  if (std::getenv("PKEXEC_UID")) {
    std::puts("FAIL: Administrator-Rechte noetig");
    return 1;
  }
  std::puts("Administrator-Rechte anfordern...");
  std::fflush(stdout);
  if (auto st = run_as_admin({install ? "--install-service" : "--uninstall-service"}); !st)
    std::printf("FAIL: %s\n", st.error().text().c_str());
  else
    std::puts("Windows fragt jetzt nach der Bestaetigung.");
  return 0;
}

}  // namespace

int run_install_service_command() { return service_command(true); }

int run_uninstall_service_command() { return service_command(false); }

}  // namespace service
