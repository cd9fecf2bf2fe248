// `ondara` started every way the command line allows, without a display: no run
// ends by a signal, and each ends with its command's code or runs until ended.
#include <gtest/gtest.h>

#include "tests/app/process_end_rows.hpp"
#include "tests/relay/relay_process.hpp"

namespace {

using namespace process_end;

class ProcessEnd : public ::testing::Test {
 protected:
  testing_relay::RelayProcess relay{{"--insecure"}};
};

TEST_F(ProcessEnd, EveryOptionEndsCleanlyWithoutADisplay) {
  const auto& table = rows();
  auto problems = run_parallel(table.size(), 6, [&](size_t i) { return check_row(table[i], std::nullopt, relay.ws_url()); });
  for (const auto& p : problems) EXPECT_EQ(p, "");
}

// These ended by SIGSEGV every few runs: threads still at work in OpenSSL when
// its exit handler freed its locks.
TEST_F(ProcessEnd, CommandsThatCrashedEndWithoutASignalFiftyTimesInARow) {
  Row shot{{"--shot", "out.jpg"}, End::Result};
  for (int i = 0; i < 50; ++i) {
    std::string p = check_row(shot, std::nullopt, relay.ws_url());
    ASSERT_EQ(p, "") << "run " << i + 1;
  }
  // The window roles without a display: three failed attempts, then a host without a window.
  Row hidden{{"--tray"}, End::Runs}, help{{"--background"}, End::Runs};
  auto problems = run_parallel(50, 4, [&](size_t i) { return check_row(i % 2 ? help : hidden, std::nullopt, relay.ws_url(), 1s); });
  for (size_t i = 0; i < problems.size(); ++i) EXPECT_EQ(problems[i], "") << "run " << i + 1;
}

}  // namespace
