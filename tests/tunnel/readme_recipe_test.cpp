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
#include "tests/support/readme_blocks.hpp"
#include "tests/support/spawn_run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ReadmeTunnelRecipe, RunsAsWrittenOnACleanFolder) {
  ASSERT_EQ(::geteuid(), 0u) << "enrolling needs root";
  auto readme = base::read_file(ONDARA_SOURCE_DIR "/README.md");
  ASSERT_TRUE(readme);
  auto recipe = testsupport::readme_block(*readme, "## A PC in the tunnel of the local relay");
  ASSERT_FALSE(recipe.commands.empty()) << "no recipe in the README";

  testsupport::TempDir home{"od-recipe"};
  const fs::path data = home.path / ".local" / "share" / "ondara" / "relay";
  fs::create_directories(data);
  fs::create_symlink(ONDARA_BUILD_DIR, home.path / "build");
  const std::string port = std::to_string(testsupport::free_loopback_port(SOCK_STREAM)),
                    gw_port = std::to_string(testsupport::free_loopback_port(SOCK_STREAM));
  pid_t relay = testsupport::start_relay_as_run_sh(data, port, gw_port);
  ASSERT_GT(relay, 0) << base::read_file(data / "od-relay.out").value_or("");

  // Each command as written, its exit code after it; `od-tunnel run` waits for Enter in a
  // terminal of its own and is left out.
  std::vector<std::string> commands;
  for (const auto& cmd : recipe.commands) {
    if (cmd.find("od-tunnel run") != std::string::npos) break;
    commands.push_back(cmd);
  }
  const std::string script = testsupport::readme_script(commands, home.path.string(), port, gw_port);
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
  const auto codes = testsupport::exit_lines(ran.out);
  std::vector<std::string> want;
  for (const auto& c : commands) want.push_back(c.find("od-tunnel enrol") != std::string::npos ? "[exit 3]" : "[exit 0]");
  EXPECT_EQ(codes, want) << all;
}

}  // namespace
