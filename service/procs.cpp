/*
 * Ends running programs, puts off file deletions, and starts or locates program files, mostly
 * through /proc and plain system calls. Deletions run in two stages that share one text file with
 * a path per line: delete_on_reboot appends to it, and run_pending_deletes later works it off and
 * writes back what is left. The remaining functions keep no state between calls.
 */
#include "service/procs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "app/config_dir.hpp"
#include "app/install_paths.hpp"
#include "base/files.hpp"
#include "platform/child_process.hpp"
#include "platform/process_names.hpp"

namespace procs {
namespace {

constexpr std::string_view kOtherTools[] = {"teamviewer.exe", "teamviewer_service.exe", "teamviewer_desktop.exe",
                                            "tv_w32.exe",     "tv_x64.exe",             "anydesk.exe",
                                            "rustdesk.exe",   "rdpclip.exe"};

std::string ascii_lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return r;
}

}  // namespace

// Moves position on before comparing, so a caller can repeat the call after a match to find the
// next one. The result is the table's spelling, not the caller's: " AnyDesk" is returned as
// "anydesk.exe".
std::optional<std::string> find_other_remote_tool(std::span<const std::string> names, size_t& position) {
  while (position < names.size()) {
    std::string n = ascii_lower(base::trim(names[position]));
    ++position;
    for (std::string_view t : kOtherTools) {
      if (n == t || n + ".exe" == t) return std::string(t);
    }
  }
  return std::nullopt;
}

std::vector<std::string> stop_folder_processes(const fs::path& folder, pid_t own_pid, std::chrono::milliseconds limit,
                                               pid_t spared) {
  std::vector<std::string> ended;
  std::vector<int> handles;
  std::error_code ec;
  // The exe links in /proc hold resolved paths, so the folder is resolved as well; otherwise one
  // reached through a symbolic link would match nothing.
  fs::path want = fs::weakly_canonical(folder, ec);
  if (ec) want = folder;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    pid_t pid = 0;
    auto r = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (r.ec != std::errc() || r.ptr != name.data() + name.size() || pid <= 0) continue;
    if (pid == own_pid || pid == spared || !platform::sees_same_files(pid)) continue;
    std::error_code le;
    fs::path exe = fs::read_symlink(e.path() / "exe", le);
    if (le) continue;
    std::string text = exe.string();
    // A replaced program file shows as "<path> (deleted)".
    if (text.ends_with(" (deleted)")) text.resize(text.size() - 10);
    fs::path p(text);
    // Compares the direct parent, so programs in subfolders keep running.
    if (p.parent_path() != want) continue;
    std::string file = ascii_lower(p.filename().string());
    if (file == "od-tunnel.exe" || file == "od-tunnel") continue;
    int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) continue;
    if (::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0)
      ended.push_back(std::to_string(pid) + " (" + text + ")");
    // Kept even when the signal failed, so that the loop below also waits for this process and
    // closes its descriptor.
    handles.push_back(fd);
  }
  // One deadline covers the whole list: with a limit of 10 s, a first process that takes 4 s
  // leaves 6 s for the others. Once it has passed, poll gets 0 and returns at once. A process
  // descriptor becomes readable when its process ends. The result names the processes that were
  // signalled, whether or not they ended in time.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (int fd : handles) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, int(std::max<long long>(0, left.count())));
    ::close(fd);
  }
  return ended;
}

fs::path pending_delete_file() {
  auto m = app_settings::machine_config_dir();
  return (m ? *m : app_settings::config_dir()) / "pending-delete.txt";
}

int delete_on_reboot(const fs::path& path) {
  fs::path list = pending_delete_file();
  std::string text = base::read_file(list, 1 << 20).value_or("");
  // Stored as an absolute path, because run_pending_deletes skips lines that do not begin with a
  // slash and may run in another working folder. A newline inside the path would be read back as
  // two entries, hence the refusal below.
  std::string entry = fs::absolute(path).string();
  if (entry.find('\n') != std::string::npos) return EINVAL;
  text += entry + "\n";
  std::error_code ec;
  fs::create_directories(list.parent_path(), ec);
  base::WriteOptions opt;
  opt.mode = fs::perms::owner_read | fs::perms::owner_write;
  return base::write_file_atomic(list, text, opt) ? 0 : EIO;
}

void run_pending_deletes() {
  fs::path list = pending_delete_file();
  auto text = base::read_file(list, 1 << 20);
  if (!text) return;
  std::string keep;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t nl = text->find('\n', pos);
    if (nl == std::string::npos) nl = text->size();
    std::string line = text->substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty() || line[0] != '/') continue;
    std::error_code ec;
    // Only plain files and links: a listed folder is never emptied.
    auto st = fs::symlink_status(line, ec);
    // An entry that is gone, or whose status cannot be read, leaves the list here. The status is
    // that of a link itself, so a link with a missing target still counts as existing.
    if (ec || !fs::exists(st)) continue;
    // A folder stays listed and is looked at again on the next run, as is a file whose removal
    // failed. If a file vanishes just before remove, the call returns false without an error; the
    // entry is kept once more and dropped next time.
    if (fs::is_directory(st) || !fs::remove(line, ec) || ec) keep += line + "\n";
  }
  if (keep.empty()) {
    std::error_code ec;
    fs::remove(list, ec);
  } else {
    (void)base::write_file_atomic(list, keep);
  }
}

bool is_local_system() { return ::geteuid() == 0; }

}  // namespace procs

namespace setup {

Status spawn_cmd(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return base::fail("no program to start");
  platform::QuietStart how;
  how.own_session = true;
  auto started = platform::start_quiet(argv[0], {argv.begin() + 1, argv.end()}, how);
  if (!started) return base::fail(started.error().text());
  // Until someone waits for it, an ended child remains as a zombie while this process lives. The
  // thread takes its own copy of the pid, as this function has returned by then.
  pid_t pid = *started;
  // Reaped on a helper thread would outlive us; a detached waiter is enough here.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return base::ok();
}

Status create_shortcut(const std::filesystem::path& link, const std::filesystem::path& target,
                       std::string_view description) {
  std::error_code ec;
  std::filesystem::create_directories(link.parent_path(), ec);
  main::DesktopEntry e;
  e.name = std::string(description);
  e.comment = std::string(description);
  e.exec = target;
  return main::write_shortcut(link, e);
}

}  // namespace setup

namespace service {

std::string exe_path_text() {
  char buf[4096];
  // readlink writes no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "vantora.exe";
  std::string p(buf, size_t(n));
  if (p.ends_with(" (deleted)")) p.resize(p.size() - 10);
  return p;
}

}  // namespace service
