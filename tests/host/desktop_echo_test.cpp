// The agent's desktop watch and the pointer echo's steps, on fakes.
#include <gtest/gtest.h>

#include "app/config_dir.hpp"
#include "base/files.hpp"
#include "host/desktop_watch.hpp"
#include "host/service_bits.hpp"
#include "host/pointer_echo.hpp"

namespace {

using namespace std::chrono_literals;

// Thrown by the fake input_desktop when its script runs out; this is the way out of desktop_watch
// when it goes on polling.
struct Ended {};

// Runs desktop_watch against a scripted list of input desktops, one entry for each poll. The fake
// exit_process only records the code and returns, so an empty exit_code means that no hand-over
// was asked for.
struct Watch {
  base::ManualClock clock;
  std::string own = "Default";
  std::vector<std::expected<std::string, uint16_t>> inputs;
  size_t polls = 0;
  std::optional<int> exit_code;
  void run() {
    service::DesktopApi api;
    api.own_desktop = [&] { return own; };
    api.input_desktop = [&]() -> std::expected<std::string, uint16_t> {
      if (polls >= inputs.size()) throw Ended{};
      return inputs[polls++];
    };
    api.exit_process = [&](int c) { exit_code = c; };
    api.clock = &clock;
    try {
      service::desktop_watch(api);
    } catch (const Ended&) {
    }
  }
};

TEST(DesktopWatch, LockedPcHandsOverToWinlogon) {
  std::error_code ec;
  // A file left from an earlier run would hide a missing write.
  std::filesystem::remove(service::desktop_file(), ec);
  Watch w;
  // Neither another spelling of the own desktop nor an empty name is a change. Error 5 on the
  // fourth poll is taken as Winlogon having the input, and the agent leaves with code 7.
  w.inputs = {std::string("Default"), std::string("default"), std::string(), std::unexpected(uint16_t(5))};
  w.run();
  EXPECT_EQ(w.exit_code, 7);
  EXPECT_EQ(w.polls, 4u);
  EXPECT_EQ(base::read_file(service::desktop_file()).value_or(""), "Winlogon");
  auto log = base::read_file(app_settings::config_dir() / "service.log").value_or("");
  EXPECT_NE(log.find("Eingabe liegt auf Winlogon - Agent wechselt dorthin (war Default)"), std::string::npos);
}

TEST(DesktopWatch, NoHandOverCases) {
  Watch on_winlogon;
  on_winlogon.own = "Winlogon";
  // Error 5 stands for Winlogon, which is already the own desktop here.
  on_winlogon.inputs = {std::unexpected(uint16_t(5)), std::unexpected(uint16_t(5))};
  on_winlogon.run();
  EXPECT_FALSE(on_winlogon.exit_code);

  // Other errors count as no change; a desktop the service cannot start the agent on is not written.
  std::error_code ec;
  std::filesystem::remove(service::desktop_file(), ec);
  Watch other;
  other.inputs = {std::unexpected(uint16_t(6)), std::string("../x\nevil")};
  other.run();
  EXPECT_FALSE(other.exit_code);
  EXPECT_FALSE(std::filesystem::exists(service::desktop_file()));

  Watch unknown_own;
  // Without a name for the own desktop the watch ends before its first poll.
  unknown_own.own = "";
  unknown_own.inputs = {std::string("Winlogon")};
  unknown_own.run();
  EXPECT_EQ(unknown_own.polls, 0u);
}

TEST(PointerEcho, BurstsCoalesceIntoOneTrailingEcho) {
  cursorshow::PointerEcho e;
  auto t0 = base::Clock::time_point(10s);
  EXPECT_TRUE(cursorshow::note_move(e, 1, 1, t0));  // after a quiet time: at once
  // Moves within one interval of the last echo are coalesced.
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(cursorshow::note_move(e, i * 10, 5, t0 + i * 5ms));
  auto last = t0 + 15ms;
  std::lock_guard lk(e.mu);
  auto s = cursorshow::next_step(e, last + 10ms);
  ASSERT_TRUE(std::holds_alternative<cursorshow::WaitUntil>(s));
  // The last move came 15 ms after t0, so the echo falls due at t0 + 31 ms and carries only the
  // newest target, 30,5.
  EXPECT_EQ(std::get<cursorshow::WaitUntil>(s).deadline, last + 16ms);
  s = cursorshow::next_step(e, last + 16ms);
  ASSERT_TRUE(std::holds_alternative<cursorshow::Echo>(s));
  EXPECT_EQ(std::get<cursorshow::Echo>(s).target, std::pair(30, 5));
  // The trailing echo counts as the last one: a move right after it is coalesced again.
  EXPECT_EQ(e.last_echo, last + 16ms);
  EXPECT_TRUE(std::holds_alternative<cursorshow::Idle>(cursorshow::next_step(e, last + 40ms)));
  // An overdue echo is pending again, yet stop comes first.
  e.scheduled = last;
  e.stop = true;
  EXPECT_TRUE(std::holds_alternative<cursorshow::Stop>(cursorshow::next_step(e, last + 40ms)));
}

// The echo goes out only while the pointer is near the target: one pixel off on both axes still
// passes, five pixels off on x does not.
TEST(PointerEcho, NoEchoWhenTheLocalUserMovedThePointer) {
  std::vector<std::pair<int32_t, int32_t>> sets;
  std::pair<int32_t, int32_t> at{100, 100};
  cursorshow::PointerAccess p{[&] { return std::optional(at); }, [&](int32_t x, int32_t y) { sets.emplace_back(x, y); }};
  cursorshow::apply_echo(p, {101, 99});
  at = {105, 100};
  cursorshow::apply_echo(p, {100, 100});
  EXPECT_EQ(sets, (std::vector<std::pair<int32_t, int32_t>>{{101, 99}}));
}

}  // namespace
