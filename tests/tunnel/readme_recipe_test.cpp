// README.md's tunnel recipe, run as written on a clean folder: the commands of its block
// (up to the interactive `od-tunnel run`) in a shell whose home is fresh, against od-relay
// started as scripts/run.sh starts it. Only the relay's two port numbers are this test's own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/env.hpp"
#include "tests/support/loopback_ports.hpp"
#include "tests/support/spawn_run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The commands of the first indented block of the section, in order, and its comment lines.
struct Recipe {
  std::vector<std::string> commands, comments;
};

Recipe read_recipe(const std::string& readme, const std::string& heading) {
  Recipe r;
  std::istringstream in(readme);
  bool in_section = false, in_block = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) {
      if (in_section) break;
      in_section = line == heading;
      continue;
    }
    if (!in_section) continue;
    if (line.starts_with("    ")) {
      in_block = true;
      std::string cmd = line.substr(4);
      if (cmd.starts_with("# ")) r.comments.push_back(cmd.substr(2));
      else r.commands.push_back(cmd);
    } else if (in_block) {
      break;
    }
  }
  return r;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

TEST(ReadmeTunnelRecipe, RunsAsWrittenOnACleanFolder) {
  ASSERT_EQ(::geteuid(), 0u) << "enrolling needs root";
  auto readme = base::read_file(ONDARA_SOURCE_DIR "/README.md");
  ASSERT_TRUE(readme);
  Recipe recipe = read_recipe(*readme, "## A PC in the tunnel of the local relay");
  ASSERT_FALSE(recipe.commands.empty()) << "no recipe in the README";

  testsupport::TempDir home{"od-recipe"};
  const fs::path data = home.path / ".local" / "share" / "ondara" / "relay";
  fs::create_directories(data);
  fs::create_symlink(ONDARA_BUILD_DIR, home.path / "build");
  const std::string port = std::to_string(testsupport::free_loopback_port(SOCK_STREAM)),
                    gw_port = std::to_string(testsupport::free_loopback_port(SOCK_STREAM));
  // The relay as scripts/run.sh starts it, its output where the recipe reads it.
  const std::string out = (data / "od-relay.out").string();
  pid_t relay = testsupport::exec_child({ONDARA_BUILD_DIR "/relay/od-relay", "--listen", "127.0.0.1:" + port, "--data",
                                         data.string(), "--gateway", "127.0.0.1:" + gw_port},
                                        {"PATH=/usr/bin:/bin", "HOME=" + home.path.string()}, out, out);
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = base::read_file(out).value_or("").find("listening on") != std::string::npos;
    if (!up) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(up) << base::read_file(out).value_or("");

  // Each command as written, its exit code after it; `od-tunnel run` waits for Enter in a
  // terminal of its own and is left out.
  std::string script = "cd '" + home.path.string() + "'\n";
  for (std::string cmd : recipe.commands) {
    if (cmd.find("od-tunnel run") != std::string::npos) break;
    replace_all(cmd, "127.0.0.1:8443", "127.0.0.1:" + port);
    replace_all(cmd, "127.0.0.1:8444", "127.0.0.1:" + gw_port);
    script += cmd + "\necho \"[exit $?]\"\n";
  }
  const fs::path file = home.path / "recipe.sh";
  std::ofstream(file) << script;
  // A root shell of a machine with nothing of the program's installed; the machine folder
  // and the stand-ins' folder go into the home, so the machine keeps its own.
  auto ran = testsupport::run({"/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + home.path.string(),
                               "ProgramData=" + (home.path / "pd").string(), "/bin/sh", file.string()});
  testsupport::end_child(relay, 2s);
  const std::string all = ran.out + ran.err;
  for (const auto& c : recipe.comments)
    if (c.starts_with("relay accepted")) EXPECT_NE(ran.out.find(c), std::string::npos) << all;
  // Every command succeeds but the enrolment, which ends with 3 as the recipe says.
  std::vector<std::string> codes;
  std::istringstream in(ran.out);
  for (std::string l; std::getline(in, l);)
    if (l.starts_with("[exit ")) codes.push_back(l);
  std::vector<std::string> want;
  for (const auto& c : recipe.commands) {
    if (c.find("od-tunnel run") != std::string::npos) break;
    want.push_back(c.find("od-tunnel enrol") != std::string::npos ? "[exit 3]" : "[exit 0]");
  }
  EXPECT_EQ(codes, want) << all;
}

}  // namespace
