#include "ondara/entry_update.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/files.hpp"
#include "host/published.hpp"
#include "host/service_bits.hpp"
#include "ondara/entry_autoenrol.hpp"
#include "platform/child_process.hpp"
#include "platform/process_names.hpp"
#include "platform/service_table.hpp"
#include "service/logs.hpp"
#include "service/procs.hpp"
#include "service/service_main.hpp"
#include "service/update_parts.hpp"
#include "update/blob/tunnel_blob.hpp"
#include "update/download.hpp"
#include "update/markers.hpp"
#include "update/tunnel_program.hpp"
#include "update/replace_file.hpp"

namespace main {

namespace fs = std::filesystem;

namespace {

Result<fs::path> own_program() {
  auto p = platform::own_executable();
  if (!p) return std::unexpected(p.error());
  return fs::path(*p);
}

// Every other ondara process of this installation, but not this one's supervisor (the
// service manager's stand-in); one in another mount namespace belongs to another.
void end_other_ondara_processes() {
  const pid_t own = ::getpid(), parent = ::getppid();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = pid_t(std::stol(name));
    if (pid == own || pid == parent || !platform::sees_same_files(pid)) continue;
    auto comm = base::read_file(e.path() / "comm", 64);
    if (comm && base::trim(*comm) == "ondara") ::kill(pid, SIGKILL);
  }
}

Status start_detached_shell(const std::string& command) {
  platform::QuietStart how;
  how.own_session = true;
  auto started = platform::start_quiet("/bin/sh", {"-c", command}, how);
  if (!started) return base::fail(started.error().text());
  return base::ok();
}

}  // namespace

void install_tunnel_block(setup::InstallLog& log) {
  namespace ss = setup_service;
  const auto image = ss::tunnel_image();
  if (image.empty()) return;  // a build without the tunnel program
  // A PC set up against its own relay has its tunnel use that relay too.
  if (!std::getenv("OD_TUNNEL_RELAY"))
    if (const char* relay = std::getenv("VN_RELAY"); relay && *relay) ::setenv("OD_TUNNEL_RELAY", relay, 1);
  const fs::path dir = ss::tunnel_install_dir(), program = ss::tunnel_exe_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!log.step("create folder " + dir.string(), false, ec ? Status(base::fail(ec.message())) : Status(base::ok())))
    return;
  const std::string_view bytes(reinterpret_cast<const char*>(image.data()), image.size());
  auto current = base::read_file(program, 1u << 30);
  if (current && update::sha256_hex(*current) == update::sha256_hex(bytes)) {
    log.info(program.string() + " already current");
  } else {
    auto replaced = ss::replace_tunnel_exe(bytes, program);
    if (!log.step("copy tunnel to " + program.string(), false,
                  replaced ? Status(base::ok()) : Status(std::unexpected(replaced.error()))))
      return;
  }
  const std::string service(ss::kTunnelService);
  if (!log.step("service \"" + service + "\" (NT SERVICE\\" + service + ", inactive until enrolled)", false,
                ss::install_tunnel_service(program)))
    return;
  // The tunnel's install sets an enrolled PC's service to start by itself but starts nothing,
  // so a service that is not also running is started here (or the PC stays off the relay).
  const auto state = ss::tunnel_service_state();
  if (ss::tunnel_enrolled(ss::tunnel_data_dir()) && !(state && state->auto_start && state->running)) {
    auto activated = ss::activate_tunnel(program);
    log.step("service \"" + service + "\" enrolled PC: automatic + start", false,
             activated ? Status(base::ok()) : Status(std::unexpected(activated.error())));
  }
}

bool live_remote_session() {
  auto p = hostside::Published::load_store();
  if (!p || !p->remote) return false;
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  if (now < 0) return true;
  uint64_t age = uint64_t(now) > p->at ? uint64_t(now) - p->at : 0;
  return age < 30;
}

std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char ch : text) {
    if (ch == '\'') out += "'\\''";
    else out += ch;
  }
  return out + "'";
}

update::ServiceUpdateWorld service_update_world() {
  update::ServiceUpdateWorld w;
  w.clock = base::system_clock().get();
  w.fetch_feed = [] { return update::http_get(update::feed_url(), update::kFeedLimit); };
  w.download_tunnel = [](const std::string& url) { return update::http_get(url, update::kDownloadLimit); };
  w.install_tunnel_inactive = [] { return setup_service::install_tunnel_inactive(); };
  w.tunnel_program = setup_service::tunnel_exe_path;
  w.replace_tunnel = [](std::string_view bytes, const fs::path& p) { return setup_service::replace_tunnel_exe(bytes, p); };
  w.auto_update_enabled = update::auto_update_enabled;
  w.live_session = live_remote_session;
  w.download = [](const update::ReleaseInfo& r) -> Result<fs::path> {
    auto place = update::running_place();
    place.allow_temp = false;  // the service never stores into a shared folder
    return update::download_package(r, place);
  };
  w.recheck = [](const update::ReleaseInfo& r, const fs::path& f) { return update::recheck_stored_package(r, f); };
  // Taken now: once the update has moved the running file aside, /proc/self/exe names the old one.
  const Result<fs::path> started_from = own_program();
  w.program = [started_from] { return started_from; };
  // The supervisor runs the same program file; ending it would end this service mid-update.
  w.stop_folder_processes = [](const fs::path& folder) {
    return procs::stop_folder_processes(folder, ::getpid(), std::chrono::seconds(10), ::getppid());
  };
  w.replace = [](const fs::path& n, const fs::path& t) { return update::replace_file(n, t); };
  w.remove = [](const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
  };
  w.service_start_line = [started_from] {
    // The program file (now the new one) started as the service's supervisor; a second
    // supervisor of a running service ends at once.
    const auto& program = started_from;
    return "OD_SERVICE_SUPERVISOR=" + std::string(service::kServiceName) + " VN_SERVICE_ROOT=" +
           shell_quoted(fs::absolute(platform::services::table_root()).string()) + " " +
           shell_quoted(program ? program->string() : std::string("ondara"));
  };
  w.start_restart_command = start_detached_shell;
  w.end_other_processes = end_other_ondara_processes;
  w.request_stop = [] {
    (void)service::control_handler(platform::services::kControlStop, 0);
    (void)service::control_handler(platform::services::kControlSessionChange, 0);
  };
  w.log = [](const std::string& line) { service::log(line); };
  w.heal = update::real_self_heal_world([](const std::string& l) { service::log(l); },
                                        [](const std::string& l) { (void)setup::log(l); });
  return w;
}

void install_update_parts() {
  update::set_restart_deleter(procs::delete_on_reboot);
  auto& parts = service::update_parts();
  parts.remove_leftovers = [] { update::remove_leftovers(); };
  parts.tunnel_block = install_tunnel_block;
  // Only the service its manager started updates; a --service from a console ends at once anyway.
  // Read now: the service's start takes the variable away while this thread begins.
  const bool managed = std::getenv("OD_SERVICE_FD") != nullptr;
  parts.update_loop = [managed] {
    if (managed) update::service_update_loop(service_update_world());
  };
  if (managed) parts.service_step = auto_enrol_step();
}

}  // namespace main
