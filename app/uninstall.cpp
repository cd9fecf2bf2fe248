/*
 * Takes the installed program off the machine in one pass and reports what could not be removed.
 * run_uninstall looks for the --all switch, uninstall walks through the steps on a set of target
 * paths, and a Run object does the removals and gathers failures and kept folders in one report. A
 * failed step is noted and the next one still runs; the report decides the exit code at the end.
 * The order matters: services are stopped before their program files go, the tunnel program runs
 * its own clean-up before it is deleted, and folders are tried after their contents.
 */
#include "app/uninstall.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "app/config_dir.hpp"
#include "app/host_state.hpp"
#include "app/install_paths.hpp"
#include "platform/child_process.hpp"
#include "platform/known_folders.hpp"
#include "platform/machine_rights.hpp"
#include "platform/registry.hpp"
#include "platform/registry_tree.hpp"
#include "platform/service_manager.hpp"
#include "platform/service_table.hpp"

namespace main {
namespace {

namespace reg = platform::registry;
namespace svc = platform::services;

constexpr std::string_view kService = "Ondara";
constexpr std::string_view kTunnelService = "OndaraTunnel";
constexpr std::string_view kBootUnit = "ondara.service";

// Every file the program keeps in its configuration folders.
constexpr std::string_view kOwnFiles[] = {
    "identity.txt", "password.txt", "passwords.json", "appearance.json", "name.txt", "viewer-view.txt",
    "state.json", "tunnel-check.flag", "capture.log", "debug.log", "start.log", "meet_tickets.json",
    "consent-request.json", "consent-answer.json", "consent-cancel.json", "control_end.json",
    "meine-meetings.json", "meet-echo-mode", "meet-echo-webrtc-default", "meet-rahmen-aus",
    "meet-video-quality", "meet-bg-model", "meet-bg-model-default", "meet-bg-processor", "meet-bg-gpu-default",
    "freunde.json", "freunde.bak.json", "partners.json", "partners.bak.json", "teamviewer.json", "inbox.txt",
    "desktop.txt", "service.log", "noupdate", "noclip", "captest.txt", "gputest.txt", "p2ptest.txt",
    "h264test.txt", "deltatest.txt", "videotest.txt", "consent.json", "pending-setup.json",
    "svc-owner-org.json", "update-now.flag", "updating.flag", "update-result.txt", "gui-laeuft.flag",
    "gui-neustart.flag", "open-after-install.flag", "install.log", "account.json", "protect-user.key",
    "protect-machine.key"};

// A subfolder of a configuration folder together with the file names that may be deleted inside
// it. The span points into the constant arrays below, which live as long as the process.
struct OwnFolder {
  std::string_view name;
  std::span<const std::string_view> files;
};
constexpr std::string_view kSvcPrivate[] = {"tunnel-enrol.job"};
constexpr std::string_view kBackgrounds[] = {"catalog.json", "catalog.etag", "choice.txt"};
// The lists are matched folder by folder, so a name such as state.json has to stand here as well
// as in kOwnFiles to be removed from both places.
constexpr std::string_view kConsent[] = {"consent-request.json", "consent-answer.json", "consent-cancel.json",
                                         "state.json", "desktop.txt", "open-after-install.flag"};
constexpr OwnFolder kOwnFolders[] = {
    {"svc-private", kSvcPrivate}, {"backgrounds", kBackgrounds}, {"consent", kConsent}};

// An empty text is refused, so a temporary name with a missing number, such as state.json.tmp..1,
// does not pass for one of ours.
bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The name itself, or a temporary file of it: name.tmp, name.tmp.<pid>.<n>.
bool names_own_file(std::string_view entry, std::span<const std::string_view> names) {
  // A prefix that fits is not yet a match, and the search goes on after a miss:
  // meet-bg-model-default first meets meet-bg-model, leaving "-default", and is accepted later by
  // its own full name.
  for (std::string_view n : names) {
    if (!entry.starts_with(n)) continue;
    std::string_view rest = entry.substr(n.size());
    if (rest.empty() || rest == ".tmp") return true;
    if (rest.starts_with(".tmp.")) {
      rest.remove_prefix(5);
      // For state.json.tmp.4711.2 the rest is now "4711.2" and splits at the first dot into 4711
      // and 2. With a third part, as in 4711.2.3, the second piece still holds a dot and the entry
      // is left alone.
      size_t dot = rest.find('.');
      if (dot != std::string_view::npos && digits(rest.substr(0, dot)) && digits(rest.substr(dot + 1))) return true;
    }
  }
  return false;
}

// Carries out single removals and remembers their outcome. The filesystem helpers take an
// error_code, so an ordinary failure becomes a line in the report and the remaining steps still
// get their turn.
class Run {
 public:
  UninstallReport report;

  void fail(std::string what, std::string why) { report.failures.push_back(what + ": " + why); }

  // A missing path counts as removed; a folder is removed only when empty.
  void remove_path(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) fail(p.string(), ec.message());
  }

  // Unlike remove_path, a folder that still holds something counts as kept and not as a failure. A
  // missing path, a link or a plain file is passed over without an entry.
  void remove_if_empty(const fs::path& dir) {
    std::error_code ec;
    auto st = fs::symlink_status(dir, ec);
    if (ec || !fs::is_directory(st)) return;
    fs::remove(dir, ec);
    if (!ec) return;
    if (ec == std::errc::directory_not_empty) {
      report.kept.push_back(dir);
    } else {
      fail(dir.string(), ec.message());
    }
  }

  // The folder and then its parents, `levels` in all, as long as each is empty; quietly,
  // since these are folders the installation may have made for what it put there.
  void drop_empty(fs::path dir, int levels) {
    // With levels = 1, as in the calls below, just the given folder is looked at; 2 would also try
    // its parent. The first folder that is not empty, is a link or cannot be removed ends the
    // walk, and the root is never tried.
    for (int i = 0; i < levels && !dir.empty() && dir != dir.root_path(); ++i, dir = dir.parent_path()) {
      std::error_code ec;
      if (!fs::is_directory(fs::symlink_status(dir, ec)) || !fs::is_empty(dir, ec) || ec) return;
      if (!fs::remove(dir, ec) || ec) return;
    }
  }

  // Deletes the folder with everything in it, whoever put it there, so it suits only folders that
  // belong wholly to the program.
  void remove_tree(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) fail(dir.string(), ec.message());
  }

  // Only the program's own entries go; anything else keeps the folder.
  void clear_own_entries(const fs::path& dir, std::span<const std::string_view> files,
                         std::span<const OwnFolder> folders) {
    std::error_code ec;
    auto st = fs::symlink_status(dir, ec);
    if (ec || !fs::is_directory(st)) {
      if (!ec && fs::exists(st)) report.kept.push_back(dir);  // a link or a file: not ours to follow
      return;
    }
    // Matches are collected first and deleted after the loop, because it is unspecified whether a
    // running directory iterator notices entries that are removed meanwhile.
    std::vector<fs::path> own;
    std::vector<const OwnFolder*> own_dirs;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      auto f = std::find_if(folders.begin(), folders.end(), [&](const OwnFolder& o) { return o.name == name; });
      auto entry_st = it->symlink_status();
      // The entry's own status is tested, not that of a link's target, so a link named like one of
      // our folders is not entered.
      if (f != folders.end() && fs::is_directory(entry_st)) {
        own_dirs.push_back(&*f);
      } else if (names_own_file(name, files)) {
        own.push_back(it->path());
      }
    }
    // If the listing broke off, nothing in this folder is deleted, not even the entries already
    // found.
    if (ec) {
      fail(dir.string(), ec.message());
      return;
    }
    for (const auto& p : own) remove_path(p);
    // The empty folder list ends the recursion after one level. A foreign file in backgrounds
    // keeps that folder and therefore its parent too, and both then appear in the kept list.
    for (const OwnFolder* f : own_dirs) clear_own_entries(dir / f->name, f->files, {});
    remove_if_empty(dir);
  }

  void stop_and_delete(std::string_view name, std::chrono::milliseconds grace) {
    std::string what = "Dienst " + std::string(name);
    // Deletion is tried even when stopping failed, so one service can add two lines to the report.
    if (auto r = svc::stop_service(name, grace); !r) fail(what + " anhalten", r.error().text());
    if (auto r = svc::delete_service(name); !r) fail(what + " entfernen", r.error().text());
  }

  void delete_key(reg::Hive hive, std::string_view key) {
    if (auto st = reg::delete_tree(hive, key); !st)
      fail(std::string(hive == reg::Hive::LocalMachine ? "HKLM\\" : "HKCU\\") + std::string(key), st.error().text());
  }

  // The tunnel program's own clean-up, started without a shell and waited for.
  void run_tunnel_uninstall(const fs::path& exe, std::chrono::milliseconds limit) {
    const std::string what = "Tunnelprogramm uninstall";
    auto started = platform::start_quiet(exe.string(), {"uninstall"});
    if (!started) {
      fail(what, started.error().text());
      return;
    }
    pid_t pid = *started;
    // A pidfd becomes readable when the process ends, which lets poll wait with a time limit;
    // waitpid itself has none. The default limit of 60 seconds reaches poll as 60000 milliseconds.
    int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    bool ended = true;
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      int n;
      // A signal may interrupt poll before the child ends; the wait then starts again with the
      // full limit.
      do {
        n = ::poll(&p, 1, int(limit.count()));
      } while (n < 0 && errno == EINTR);
      // Zero means the time ran out and a negative value that poll failed; both lead to the kill
      // below.
      ended = n > 0;
      ::close(fd);
    }
    // The kill has to come before waitpid, which would otherwise block for as long as the hanging
    // child lives. waitpid is needed in either case, to collect the status and leave no zombie.
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Asked before the status, since a child killed above would otherwise be reported as ended by
    // signal 9 instead of as giving no answer.
    if (!ended) {
      fail(what, "keine Antwort, abgebrochen");
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      fail(what, "Exit-Code " + std::to_string(WEXITSTATUS(status)));
    } else if (WIFSIGNALED(status)) {
      fail(what, "beendet durch Signal " + std::to_string(WTERMSIG(status)));
    }
  }
};

// od-tunnel becomes od-tunnel.old; replace_extension adds the dot itself and would replace an
// extension that is already there.
fs::path with_old(const fs::path& p) {
  fs::path o = p;
  o.replace_extension("old");
  return o;
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// equivalent compares the real files and so sees through links, but it fails when a path does not
// exist. The comparison of the texts then decides, with /a/b/../c and /a/c counting as the same.
bool same_dir(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  return a.lexically_normal() == b.lexically_normal();
}

}  // namespace

std::span<const std::string_view> own_config_files() { return kOwnFiles; }

// The two time limits are not set here and keep the defaults from the struct, 60 seconds for the
// tunnel program and 10 for a service.
UninstallTargets default_uninstall_targets() {
  UninstallTargets t;
  t.exe = installed_exe_path();
  t.install_dir = install_dir();
  t.tunnel_install_dir = program_files_dir() / "Ondara Tunnel";
  t.tunnel_exe = t.tunnel_install_dir / "od-tunnel";
  t.tunnel_data_dir = known_folders::machine_data() / "Ondara Tunnel";
  t.shortcuts = {start_menu_shortcut_path(), desktop_shortcut_path()};
  for (auto& p : old_shortcut_paths()) t.shortcuts.push_back(p);
  t.config_dir = app_settings::config_dir();
  t.machine_dir = app_settings::machine_config_dir();
  t.user_dir = app_settings::user_config_dir();
  t.download_dir = default_download_dir();
  t.menu_dir = start_menu_dir();
  return t;
}

UninstallReport uninstall(bool all, const UninstallTargets& t) {
  Run run;
  // Where systemd runs the service, it stops it; a unit left enabled would start, at every boot,
  // a program that is gone.
  if (auto st = svc::remove_boot_unit(kBootUnit); !st) run.fail("systemd-Unit " + std::string(kBootUnit), st.error().text());
  run.stop_and_delete(kService, t.service_grace);
  // Has to run while the program file still exists. The service is stopped and deleted afterwards
  // in any case, which covers a missing program or a clean-up that failed.
  if (regular_file(t.tunnel_exe)) run.run_tunnel_uninstall(t.tunnel_exe, t.tunnel_timeout);
  run.stop_and_delete(kTunnelService, t.service_grace);
  run.remove_path(t.tunnel_exe);
  run.remove_path(with_old(t.tunnel_exe));
  run.remove_if_empty(t.tunnel_install_dir);
  if (all && t.tunnel_data_dir) run.remove_tree(*t.tunnel_data_dir);
  // The group the service gave its agents goes with the service; what was its goes back to root's group.
  {
    // The list is built from the names alone, whether or not the files exist, and stays empty
    // without a machine folder.
    std::vector<fs::path> secrets;
    if (t.machine_dir)
      for (std::string_view f : kOwnFiles) secrets.push_back(*t.machine_dir / std::string(f));
    if (auto st = machine_rights::remove_program_group(secrets); !st) run.fail("Gruppe ondara", st.error().text());
  }
  // An empty std::function means there is nothing to do; calling it would throw
  // std::bad_function_call.
  if (t.remove_autostart) {
    if (auto st = t.remove_autostart(); !st) run.fail("Autostart", st.error().text());
  }
  for (const auto& s : t.shortcuts) {
    std::error_code ec;
    // Without this test, remove_path would delete an empty folder standing at the shortcut's place
    // and report a full one as a failure.
    if (fs::is_directory(fs::symlink_status(s, ec))) continue;  // not a shortcut of ours
    run.remove_path(s);
  }
  run.delete_key(reg::Hive::LocalMachine, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ondara");
  for (auto hive : {reg::Hive::LocalMachine, reg::Hive::CurrentUser}) {
    run.delete_key(hive, "Software\\Classes\\ondara");
    run.delete_key(hive, "Software\\Classes\\vantora");
  }
  if (t.remove_link_handlers) {
    if (auto st = t.remove_link_handlers(); !st) run.fail("Link handler", st.error().text());
  }
  if (all) {
    run.clear_own_entries(t.config_dir, kOwnFiles, kOwnFolders);
    // The same_dir tests keep one folder reached under two settings from being cleared twice,
    // which could also list it twice as kept. If all three settings name one folder, it is handled
    // once, as config_dir.
    if (t.machine_dir && !same_dir(*t.machine_dir, t.config_dir))
      run.clear_own_entries(*t.machine_dir, kOwnFiles, kOwnFolders);
    if (t.user_dir && !same_dir(*t.user_dir, t.config_dir) && !(t.machine_dir && same_dir(*t.user_dir, *t.machine_dir))) {
      run.clear_own_entries(*t.user_dir, kOwnFiles, kOwnFolders);
      run.drop_empty(t.user_dir->parent_path(), 1);
    }
    if (t.download_dir) run.drop_empty(*t.download_dir, 1);
    run.delete_key(reg::Hive::LocalMachine, "SOFTWARE\\Ondara");
  }
  // Linux lets a running program's file be removed, so no delayed helper is needed.
  run.remove_path(t.exe);
  run.remove_path(with_old(t.exe));
  run.remove_if_empty(t.install_dir);
  // The menu folder the shortcuts needed, and the stand-ins' stores (service table,
  // registry) once nothing is left in them.
  if (t.menu_dir) run.drop_empty(*t.menu_dir, 1);
  // Comes after the last service and key deletions, because before them the stores would still
  // hold our own entries.
  svc::remove_empty_table();
  for (auto hive : {reg::Hive::LocalMachine, reg::Hive::CurrentUser}) reg::remove_empty_hive(hive);
  // report is a member of a local object, so a plain return would copy it; the move hands its
  // lists over.
  return std::move(run.report);
}

// Kept folders are printed but do not count as failures, so a run that leaves foreign files behind
// still returns 0.
int run_uninstall(std::span<const std::string> args, const UninstallTargets& targets) {
  bool all = std::find(args.begin(), args.end(), "--all") != args.end();
  UninstallReport r = uninstall(all, targets);
  for (const auto& k : r.kept) std::cout << "behalten (enthaelt weitere Eintraege): " << k.string() << "\n";
  if (r.ok()) {
    std::cout << "deinstalliert\n" << std::flush;
    return 0;
  }
  // Standard output is flushed before anything goes to standard error, so the kept folders come
  // first when both end up on one terminal.
  std::cout << std::flush;
  std::cerr << "Deinstallation unvollstaendig:\n";
  for (const auto& f : r.failures) std::cerr << "  " << f << "\n";
  std::cerr << std::flush;
  return 1;
}

int run_uninstall(std::span<const std::string> args) { return run_uninstall(args, default_uninstall_targets()); }

}  // namespace main
