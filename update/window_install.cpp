/*
 * Installs a release from the running window: download, second check, replacing the program file,
 * then starting the new program and ending this one. The steps go through InstallWorld, and a
 * failure travels back as text that ends up in the status. When replacing is denied, the button's
 * path hands the work to an elevated run of the package, while the automatic path gives up.
 */
#include "update/window_install.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/i18n.hpp"
#include "app/instance_guard.hpp"
#include "platform/child_process.hpp"
#include "platform/service_table.hpp"
#include "update/download.hpp"
#include "update/replace_file.hpp"

extern char** environ;

namespace update {
namespace fs = std::filesystem;

namespace {

std::string failed_text(std::string_view why) { return fill_placeholders("Update fehlgeschlagen: {}", {why}); }

Result<fs::path> own_program() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail("/proc/self/exe: " + ec.message());
  return p;
}

// The kernel ends each argument with a NUL, so "a\0\0b\0" gives "a", "" and "b"; an unreadable
// file gives an empty list.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

// Placeholders without an argument stay: "{}: {}" with "a{}" and "b" becomes "a{}: {}" and then
// "ab: {}".
std::string fill_placeholders(std::string_view text, std::initializer_list<std::string_view> args) {
  std::string out(text);
  size_t from = 0;
  for (auto a : args) {
    size_t at = out.find("{}", from);
    if (at == std::string::npos) break;
    out.replace(at, 2, a);
    // A "{}" inside the argument is filled by the next argument, so search from where it starts.
    from = at;
  }
  return out;
}

// Goes by the error's wording, case-sensitively, and searches on after a rejected hit: in "os
// error 17, os error 1" the first is passed over and the second counts.
bool is_access_denied(std::string_view e) {
  for (std::string_view m : {"os error 5", "Zugriff verweigert", "Access is denied", "os error 13", "os error 1"}) {
    size_t at = e.find(m);
    while (at != std::string_view::npos) {
      size_t end = at + m.size();
      // "os error 1" must not match "os error 13" or "os error 17".
      bool digit_after = m.starts_with("os error") && end < e.size() && e[end] >= '0' && e[end] <= '9';
      if (!digit_after) return true;
      at = e.find(m, at + 1);
    }
  }
  return false;
}

std::vector<std::string> elevated_args(const fs::path& package, const fs::path& program, long pid) {
  return {"--apply-update", package.string(), program.string(), std::to_string(pid)};
}

std::string install_release(const ReleaseInfo& r, bool allow_elevation, const InstallWorld& w) {
  if (w.service_installed()) return fill_placeholders(i18n::tr("upd.service_applies"), {r.version, kBuildVersion});
  // With elevation allowed, an unwritable folder is no obstacle yet: the replacement is tried and
  // its denial leads to the prompt.
  if (!allow_elevation && !w.program_dir_writable()) return fill_placeholders(i18n::tr("upd.need_admin"), {r.version});
  auto package = w.download(r);
  if (!package) return package.error().text();
  // Read before the replacement, because Linux adds " (deleted)" to the /proc/self/exe target once
  // the running file is unlinked.
  auto program = w.program();
  if (!program) return program.error().text();
  // The stored file could have changed since it was checked.
  if (auto again = w.recheck(r, *package); !again) {
    w.remove(*package);
    return again.error().text();
  }
  auto replaced = w.replace(*package, *program);
  if (replaced) {
    auto started = w.start_successor(*program);
    // The file is already replaced here, so a failed start leaves the new program on disk and this
    // one running.
    return started ? std::string() : started.error().text();
  }
  const std::string why = replaced.error().text();
  if (!is_access_denied(why)) return why;  // the package stays for the next clean-up
  // The service is asked about again, since it may have been installed during the download.
  if (allow_elevation && !w.service_installed()) {
    // Given up first: the elevated side opens the new program, which must become the window instance.
    w.close_instance();
    if (w.run_elevated(*package, elevated_args(*package, *program, static_cast<long>(::getpid())))) {
      w.sleep(std::chrono::milliseconds(300));
      w.exit_process(0);
      // Reached only when exit_process returns, as a test's replacement can.
      return {};
    }
    return std::string(i18n::tr_literal(
        "Vantora liegt in einem geschützten Ordner - für das Update werden Administrator-Rechte gebraucht"));
  }
  w.remove(*package);
  return fill_placeholders(i18n::tr("upd.need_admin"), {r.version});
}

bool offer_or_install(UpdateState& s, const ReleaseInfo& r, const InstallWorld& w) {
  if (w.service_installed()) {
    s.status.set(fill_placeholders(i18n::tr("upd.service_applies"), {r.version, kBuildVersion}));
    return true;
  }
  if (!w.program_dir_writable()) {
    s.status.set(fill_placeholders(i18n::tr("upd.need_admin"), {r.version}));
    return true;
  }
  s.status.set(fill_placeholders("Update {} verfuegbar (dieser Stand: {})", {r.version, kBuildVersion}));
  if (!s.auto_update.load()) return true;
  // Stays pending until the window is idle, because a successful installation ends this process.
  if (!w.idle()) return true;
  s.status.set(fill_placeholders("Installiere Update {} ...", {r.version}));
  // install_release comes back only on failure, so its text is a failure reason; without elevation
  // no prompt appears unasked.
  s.status.set(failed_text(install_release(r, false, w)));
  return false;
}

void install_thread(const ReleaseInfo& r, UpdateState& s, const InstallWorld& w) {
  s.status.set(failed_text(install_release(r, true, w)));
}

bool program_dir_writable() {
  auto p = own_program();
  return p && !p->parent_path().empty() && dir_writable(p->parent_path());
}

Status start_successor(const fs::path& program) {
  auto args = own_arguments();
  // Drops the program name, which start_quiet gets separately; the zero offset keeps an empty list
  // from being erased past its end.
  args.erase(args.begin(), args.begin() + (args.empty() ? 0 : 1));
  std::vector<std::string> env_text;
  // An inherited VN_SUCCESSOR_OF is left out so that after a chain of updates only this process's
  // id is passed on; the 16 characters include the "=".
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "VN_SUCCESSOR_OF=", 16) != 0) env_text.emplace_back(*e);
  env_text.push_back("VN_SUCCESSOR_OF=" + std::to_string(::getpid()));
  // Released before the start so that the successor can become the window instance.
  main::close_instance_event();
  platform::QuietStart how;
  how.env = &env_text;
  auto started = platform::start_quiet(program.string(), args, how);
  if (!started) return base::fail(started.error().text());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Ends at once without running destructors or exit handlers, whatever other threads are doing.
  std::_Exit(0);
}

InstallWorld real_install_world(std::function<bool()> idle) {
  InstallWorld w;
  w.service_installed = [] { return platform::services::is_installed("Ondara"); };
  w.program_dir_writable = [] { return program_dir_writable(); };
  w.idle = std::move(idle);
  w.download = [](const ReleaseInfo& r) { return download_package(r); };
  w.recheck = [](const ReleaseInfo& r, const fs::path& f) { return recheck_stored_package(r, f); };
  w.program = own_program;
  w.replace = [](const fs::path& n, const fs::path& t) { return replace_file(n, t); };
  w.start_successor = start_successor;
  w.run_elevated = [](const fs::path& package, const std::vector<std::string>& args) -> Status {
    // pkexec runs the checked package itself; its arguments are argv items, never a shell line.
    std::vector<std::string> a{package.string()};
    a.insert(a.end(), args.begin(), args.end());
    auto started = platform::start_quiet("pkexec", a);
    if (!started) return base::fail(started.error().text());
    // The prompt takes as long as the user does; pkexec ends with the exit code of
    // --apply-update, or 126/127 when declined.
    auto code = platform::wait_child(*started);
    if (code && *code == std::optional<int>(0)) return base::ok();
    // -1 stands for a wait that failed or gave no exit code; an exit code of 126 reads "pkexec:
    // 126".
    return base::fail("pkexec: " + std::to_string(code && *code ? **code : -1));
  };
  w.close_instance = main::close_instance_event;
  w.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  w.exit_process = [](int code) { std::_Exit(code); };
  w.remove = [](const fs::path& p) {
    std::error_code ec;
    // The error code form keeps a failed deletion from throwing, and its result is dropped.
    fs::remove(p, ec);
  };
  return w;
}

}  // namespace update
