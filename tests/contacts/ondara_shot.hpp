// Runs `ondara --shot` under the test X server with its own configuration folder
// and waits for it to end.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.hpp"

namespace contacts_test {

// The exit status (as waitpid gives it), or none when it did not end within two minutes.
// `cfg` gets the run folder, items.txt and stderr.txt.
inline std::optional<int> run_ondara_shot(const std::filesystem::path& cfg, std::vector<std::string> env,
                                          std::vector<std::string> shot_args) {
  using namespace std::chrono_literals;
  namespace fs = std::filesystem;
  fs::create_directories(cfg / "run");
  fs::permissions(cfg / "run", fs::perms::owner_all);
  const char* display = std::getenv("DISPLAY");
  std::vector<std::string> base = {"VN_CONFIG=" + cfg.string(),
                                   "HOME=" + cfg.string(),
                                   "VN_REGISTRY_ROOT=" + (cfg / "registry").string(),
                                   "XDG_RUNTIME_DIR=" + (cfg / "run").string(),
                                   "VN_UI_ITEMS=" + (cfg / "items.txt").string(),
                                   "PATH=/usr/bin:/bin",
                                   "LIBGL_ALWAYS_SOFTWARE=1",
                                   std::string("DISPLAY=") + (display ? display : ":0")};
  env.insert(env.end(), base.begin(), base.end());
  shot_args.insert(shot_args.begin(), {ONDARA_BUILD_DIR "/ondara", "--shot"});
  const std::string log = (cfg / "stderr.txt").string();
  pid_t pid = testsupport::exec_child(shot_args, env, log, log);
  if (pid <= 0) return std::nullopt;
  std::optional<int> status;
  for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      status = st;
      pid = -1;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  testsupport::end_child(pid);
  return status;
}

}  // namespace contacts_test
