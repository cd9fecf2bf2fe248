// `ondara --agent` publishes the host's state for the other processes of the PC.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "host/published.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/child_process.hpp"

namespace {

using namespace testing_relay;
using namespace std::chrono_literals;

TEST(EntryAgent, TheAgentWritesItsIdAndPasswordToStateJson) {
  ScopedEnv insecure("VN_ALLOW_INSECURE_RELAY", "1");
  RelayProcess relay({"--insecure"});
  fs::path dir = make_temp_dir("agent-cfg");
  ScopedEnv config("VN_CONFIG", dir.c_str());
  pid_t pid = testsupport::fork_child();
  if (pid == 0) {
    const char* display = std::getenv("DISPLAY");
    // execve replaces the environment, so the relay address, the password and the config folder
    // reach the agent through this list alone.
    std::vector<std::string> env = {"VN_RELAY=" + relay.ws_url(), "VN_ALLOW_INSECURE_RELAY=1",
                                    "VN_PASSWORD=agent pw 9", "VN_CONFIG=" + dir.string(), "HOME=" + dir.string(),
                                    "PATH=/usr/bin:/bin", std::string("DISPLAY=") + (display ? display : ":0")};
    env = testsupport::with_machine_data(std::move(env));
    std::vector<char*> envp;
    // These pointers refer to the strings inside env, so env must not change from here on.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = ONDARA_BUILD_DIR "/ondara", arg = "--agent";
    char* argv[] = {prog.data(), arg.data(), nullptr};
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execve(argv[0], argv, envp.data());
    // Reached only if execve fails. _exit skips the exit handlers and the stdio buffers that fork
    // copied from the test process.
    _exit(127);
  }
  std::optional<hostside::Published> got;
  testsupport::ChildMachineData as_the_agent(dir);  // its password is sealed with its machine key
  auto end = std::chrono::steady_clock::now() + 30s;  // a loaded machine starts the agent slowly
  while (std::chrono::steady_clock::now() < end) {
    got = hostside::Published::load();
    // A loaded state without an id is not enough; polling goes on until the id is there too.
    if (got && !got->id.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  // The agent is stopped before the first assertion, because a failing ASSERT leaves the test at
  // once and would keep it running.
  testsupport::end_child(pid);
  ASSERT_TRUE(got) << "no state.json from the agent";
  EXPECT_FALSE(got->id.empty());
  EXPECT_EQ(got->password, "agent pw 9");
  EXPECT_FALSE(got->remote);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
