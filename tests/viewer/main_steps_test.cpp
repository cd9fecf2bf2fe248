// The session window's steps inside the main window's App.
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/env.hpp"
#include "viewer/main_steps.hpp"

namespace {

using namespace std::chrono_literals;

TEST(MainWindowSteps, ConnectStartsAChildARefusedTicketOpensThePromptAndNoChildRunsItHere) {
  testsupport::TempDir dir{"od-steps"};
  setenv("VN_CONFIG", dir.path.c_str(), 1);
  app_core::Services sv;
  sv.clock = std::make_shared<base::ManualClock>();
  auto app = app_core::make_app(app_core::make_host_state({}), false, std::nullopt, sv);
  app_sesswin::install_session_steps();
  auto& m = app_sesswin::main_session(*app);
  int spawns = 0;
  m.launcher.hooks.spawn = [&]() {
    ++spawns;
    return platform::spawn_piped(FAKE_CHILD, {"refuse"});
  };
  std::vector<std::string> started;
  m.view.starter = [&](std::string id, viewer::Credential c, std::shared_ptr<app_core::HostState>, std::stop_token) {
    started.push_back(id + "/" + c.text);
  };

  app->partner_id_input = "123 456 789";
  app->password_input = "pw";
  app->connect();
  EXPECT_EQ(spawns, 1);
  for (int i = 0; i < 300 && !app->password_prompt; ++i) {
    app_core::session_steps().session_windows(*app);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(app->password_prompt, std::optional<std::string>("123456789"));
  EXPECT_TRUE(m.launcher.children.empty());

  // No child process can be started: the session runs in this window.
  m.launcher.hooks.spawn = [] { return Result<platform::ChildProcess>(std::unexpected(Error("gone"))); };
  app->password_input = "pw2";
  app->connect();
  for (int i = 0; i < 100 && !(m.view.task_done && m.view.task_done->load()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(started, (std::vector<std::string>{"123456789/pw2"}));
  ASSERT_TRUE(m.flow.in_window);
  app->disconnect();
  EXPECT_FALSE(m.flow.in_window);
  ASSERT_EQ(m.flow.partners.entries.size(), 1u);
  EXPECT_EQ(m.flow.partners.entries[0].count, 2u);
}

}  // namespace
