/*
 * Covers how the program asks the service for an update and learns the outcome, which goes through
 * two files in the machine folder. install_via_service writes update-now.flag and, while the
 * service runs, starts a waiter with the current text of update-result.txt.
 * wait_for_service_result polls that file until its text differs from the earlier one, and
 * service_result_text turns its second line into the status shown.
 */
#include "update/service_request.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/files.hpp"
#include "tests/support/env.hpp"
#include "update/markers.hpp"

namespace {

namespace fs = std::filesystem;

TEST(ServiceResult, SecondLineBecomesTheStatus) {
  // The first line is a time and is dropped. Carriage returns and anything after the second line
  // are ignored, a lone first line gives an empty status, and an ok without a version passes
  // through unchanged.
  struct Case {
    std::string file, status;
  } cases[] = {
      {"1700000000\nok 0.43.0", "Update 0.43.0 eingespielt - Brenvik Remote startet neu"},
      {"1700000000\r\nok 0.43.0\r\n", "Update 0.43.0 eingespielt - Brenvik Remote startet neu"},
      {"1700000000\nUpdate fehlgeschlagen: Download: 404\nmore", "Update fehlgeschlagen: Download: 404"},
      {"1700000000", ""},
      {"1700000000\nok", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(update::service_result_text(c.file), c.status) << c.file;
}

class ServiceRequest : public ::testing::Test {
 protected:
  ServiceRequest() {
    // The env guard below is constructed before this runs, so it has seen the original value and
    // can restore it.
    setenv("ProgramData", dir.path.c_str(), 1);
    fs::create_directories(machine);
  }
  testsupport::EnvGuard env{"ProgramData"};
  testsupport::TempDir dir{"od-svcreq"};
  fs::path machine = dir.path / "Ondara";
  update::UpdateState state;
  update::ReleaseInfo release{.version = "0.43.0", .url = "https://x/p", .sha256 = {}, .size = 1, .sig = {}, .notes = {}};
};

TEST_F(ServiceRequest, WaiterIgnoresThePreviousAnswerAndGivesUpAfterTenMinutes) {
  // The file still holds the answer of an earlier update: that is no answer.
  base::ManualClock clock;
  std::ofstream(machine / "update-result.txt") << "1\nok 0.42.0";
  update::wait_for_service_result(std::string("1\nok 0.42.0"), state, clock);
  EXPECT_EQ(state.status.get(), "Update: keine Rueckmeldung vom Dienst (laeuft er?)");
  // The manual clock starts at 1000 seconds, so the ten minutes pass without real waiting.
  EXPECT_EQ(clock.now() - base::Clock::time_point(std::chrono::seconds(1000)), std::chrono::seconds(600));

  std::ofstream(machine / "update-result.txt") << "2\nUpdate fehlgeschlagen: kaputt";
  auto before = clock.now();
  update::wait_for_service_result(std::string("1\nok 0.42.0"), state, clock);
  EXPECT_EQ(state.status.get(), "Update fehlgeschlagen: kaputt");
  // The new answer is there from the start, yet two seconds pass: the waiter sleeps once before it
  // looks.
  EXPECT_EQ(clock.now() - before, std::chrono::seconds(2));

  // Without a previous text any readable file is the answer.
  update::wait_for_service_result(std::nullopt, state, clock);
  EXPECT_EQ(state.status.get(), "Update fehlgeschlagen: kaputt");
}

TEST_F(ServiceRequest, InstallButtonWritesTheFlagAndStartsTheWaiterOnlyWhileTheServiceRuns) {
  std::ofstream(machine / "update-result.txt") << "1\nok 0.42.0";
  std::vector<std::optional<std::string>> waiters;
  bool running = true;
  // Replaces the service query and the thread start, so the test decides whether the service runs
  // and sees what a waiter would get.
  update::ServiceRequestWorld w;
  w.service_running = [&] { return running; };
  w.start_waiter = [&](std::optional<std::string> previous) { waiters.push_back(previous); };

  update::install_via_service(release, state, w);
  EXPECT_EQ(*base::read_file(machine / "update-now.flag"), "1");
  EXPECT_EQ(state.status.get(), "Der Dienst spielt Update 0.43.0 ein ...");
  ASSERT_EQ(waiters.size(), 1u);
  // The waiter needs the old answer to tell it from the new one.
  EXPECT_EQ(waiters[0], std::optional<std::string>("1\nok 0.42.0"));

  running = false;
  // Removed so that finding it again proves the second call wrote it.
  fs::remove(machine / "update-now.flag");
  update::install_via_service(release, state, w);
  EXPECT_TRUE(fs::exists(machine / "update-now.flag"));  // the service takes it at its next start
  EXPECT_TRUE(state.status.get().starts_with("Update 0.43.0: Der Dienst ist gestoppt.")) << state.status.get();
  EXPECT_EQ(waiters.size(), 1u);

  // The flag cannot be written: the folder is gone and a file stands in its place.
  fs::remove_all(machine);
  // A path below a plain file cannot be created, even by root, which permission bits would not
  // stop.
  std::ofstream(machine) << "not a folder";
  update::install_via_service(release, state, w);
  EXPECT_TRUE(state.status.get().starts_with("Update fehlgeschlagen: Auftrag an den Dienst nicht moeglich ("))
      << state.status.get();
  EXPECT_EQ(waiters.size(), 1u);
}

}  // namespace
