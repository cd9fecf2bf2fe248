// An `ondara` main window as a child process of a test: a configuration folder of its
// own (also its machine hive and runtime folder), the places of its named UI items
// read from the file it writes (VN_UI_ITEMS), ended with the test.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/slurp.hpp"
#include "tests/support/ui_items.hpp"

namespace testsupport {

// Polls `f` every 30 ms until it holds or `limit` has passed; its last answer.
template <class F>
bool wait_for(F f, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  return f();
}

// Pid of a live process whose parent is `parent` and whose second argument is `arg`.
inline std::optional<pid_t> child_with_arg(pid_t parent, const std::string& arg) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = slurp(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent || state == "Z") continue;
    std::string cmd = slurp(e.path() / "cmdline");
    auto nul = cmd.find('\0');
    if (nul != std::string::npos && cmd.compare(nul + 1, arg.size() + 1, arg + '\0') == 0) return pid_t(std::stol(name));
  }
  return std::nullopt;
}

class GuiOndara {
 public:
  // `args` after the program path; `extra_env` is added to the folder's environment,
  // which points at `relay` and the test's display.
  GuiOndara(const std::filesystem::path& dir, const std::string& relay, std::vector<std::string> args,
            std::vector<std::string> extra_env = {}, std::string program = ONDARA_BUILD_DIR "/ondara")
      : dir_(dir) {
    std::filesystem::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    // Files the program leaves for later clean-up (the RDP hand-off's) stay in the test's folder.
    std::filesystem::create_directories(dir / "tmp");
    const char* display = std::getenv("DISPLAY");
    std::vector<std::string> env = {"VN_RELAY=" + relay,
                                    "VN_ALLOW_INSECURE_RELAY=1",
                                    "VN_CONFIG=" + dir.string(),
                                    "HOME=" + dir.string(),
                                    // Each process its own machine hive, so each has an identity of its own.
                                    "VN_REGISTRY_ROOT=" + (dir / "registry").string(),
                                    "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                                    "TMPDIR=" + (dir / "tmp").string(),
                                    "VN_UI_ITEMS=" + (dir / "items.txt").string(),
                                    "PATH=/usr/bin:/bin",
                                    "LIBGL_ALWAYS_SOFTWARE=1",
                                    std::string("DISPLAY=") + (display ? display : ":0")};
    // A variable given again (PATH, HOME) replaces the folder's own.
    for (const auto& e : extra_env) {
      const std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& have) { return have.starts_with(name); });
      env.push_back(e);
    }
    args.insert(args.begin(), std::move(program));
    pid_ = exec_child(args, env, (dir / "stdout.txt").string(), (dir / "stderr.txt").string());
  }
  ~GuiOndara() { stop(); }
  GuiOndara(const GuiOndara&) = delete;
  GuiOndara& operator=(const GuiOndara&) = delete;

  // Ends it and what it started.
  void stop() { end_child(pid_); }
  // The exit code once it ended by itself within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    std::optional<int> code;
    wait_for(
        [&] {
          int st = 0;
          if (pid_ > 0 && waitpid(pid_, &st, WNOHANG) == pid_) {
            code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            pid_ = -1;
          }
          return code.has_value();
        },
        limit);
    return code;
  }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::string out() const { return slurp(dir_ / "stdout.txt"); }
  std::string err() const { return slurp(dir_ / "stderr.txt"); }
  std::string log() const { return slurp(dir_ / "capture.log"); }

  // Changes with every rewrite of the item list (the window writes it anew, at most every
  // 300 ms, only when it draws): two reads 'at the same place' mean something only across one.
  std::pair<ino_t, int64_t> items_version() const {
    struct stat st {};
    if (::stat((dir_ / "items.txt").c_str(), &st) != 0) return {0, 0};
    return {st.st_ino, int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  std::map<std::string, ItemRect> items() const { return read_items(dir_ / "items.txt"); }
  // How many items of the last list carry `name` (items() keeps one of each).
  int count(const std::string& name) const { return count_items(dir_ / "items.txt", name); }
  std::optional<ItemRect> item(const std::string& name) const {
    auto m = items();
    auto it = m.find(name);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
