/*
 * Checks how the host reads numeric limits from environment variables, picks and cleans text that
 * a peer supplies, sorts command lines into start kinds and names monitors for a choice list. The
 * two environment tests walk a table, overwrite one process-wide variable per row and unset it at
 * the end, so a later reader finds it absent. The other tests pass literals in and compare the
 * result.
 */
#include <gtest/gtest.h>

#include "app/options.hpp"

#include <cstdlib>

#include "base/json.hpp"
#include "host/session_limits.hpp"

namespace {

using hostside::env_number;
using hostside::max_sessions;

// A value outside 1 to 20 falls back to the default 5 and is not clamped, so "21" gives 5 and not
// 20. One leading plus is accepted; spaces on either side are not.
TEST(SessionLimits, MaxSessionsFromTheEnvironment) {
  struct Case {
    const char* value;
    uint32_t want;
  } cases[] = {{"0", 5},  {"21", 5}, {"-3", 5}, {"viele", 5}, {"20", 20}, {"+7", 7}, {"", 5},
               {"+", 5},  {"1", 1},  {" 3", 5}, {"3 ", 5},    {"99999999999999999999999", 5}};
  for (const auto& c : cases) {
    setenv("VN_MAX_SESSIONS", c.value, 1);
    EXPECT_EQ(max_sessions(), c.want) << '"' << c.value << '"';
  }
  unsetenv("VN_MAX_SESSIONS");
  EXPECT_EQ(max_sessions(), 5u);
}

// The second argument is the fallback, and zero counts as unusable. The largest 64-bit value still
// passes; one more overflows and gives 15.
TEST(SessionLimits, EnvNumber) {
  unsetenv("OD_TEST_SEK");
  EXPECT_EQ(env_number("OD_TEST_SEK", 15), 15u);
  struct Case {
    const char* value;
    uint64_t want;
  } cases[] = {{"0", 15}, {"30", 30}, {"+4", 4}, {"-4", 15}, {"4x", 15},
               {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 15}};
  for (const auto& c : cases) {
    setenv("OD_TEST_SEK", c.value, 1);
    EXPECT_EQ(env_number("OD_TEST_SEK", 15), c.want) << c.value;
  }
  unsetenv("OD_TEST_SEK");
}

TEST(SessionLimits, PeerAddress) {
  using nlohmann::json;
  // An empty or non-string client_ip yields to "from"; a usable one wins over it.
  EXPECT_EQ(hostside::peer_address(json{{"client_ip", ""}, {"from", "10.0.0.7"}}), "10.0.0.7");
  EXPECT_EQ(hostside::peer_address(json{{"client_ip", 5}, {"from", "1.2.3.4"}}), "1.2.3.4");
  EXPECT_EQ(hostside::peer_address(json{{"client_ip", "9.9.9.9"}, {"from", "1.2.3.4"}}), "9.9.9.9");
  EXPECT_EQ(hostside::peer_address(json{{"client_ip", std::string(100, '1')}}), std::string(64, '1'));
  EXPECT_EQ(hostside::peer_address(json{{"client_ip", "1.2\n.3\x7f.4"}}), "1.2.3.4");
  EXPECT_EQ(hostside::peer_address(json::array()), "");
  EXPECT_EQ(hostside::peer_address(json{{"x", 1}}), "");
}

TEST(SessionLimits, CleanText) {
  EXPECT_EQ(hostside::clean_peer_name("  Anna\u200b \x01M\xc3\xbcller\u202e  "), "Anna M\xc3\xbcller");
  // The length limit is 96, and longer text is cut, not refused.
  EXPECT_EQ(hostside::clean_text(std::string(200, 'a')).size(), 96u);
  EXPECT_EQ(hostside::clean_text("\xff\xfe"), "\xef\xbf\xbd\xef\xbf\xbd");  // invalid bytes shown, not kept raw
}

TEST(SessionLimits, StartKinds) {
  using V = std::vector<std::string>;
  EXPECT_EQ(main::start_kind(V{"ondara", "--tray", "--agent"}), 1);
  EXPECT_FALSE(main::is_foreground_start(V{"ondara", "--tray", "--agent"}));
  EXPECT_EQ(main::start_kind(V{"ondara", "--agent", "--status"}), 2);
  EXPECT_EQ(main::start_kind(V{"ondara"}), 0);
  EXPECT_TRUE(main::is_foreground_start(V{"ondara"}));
  // Flags match whole and case-sensitively, so neither spelling of status counts here.
  EXPECT_EQ(main::start_kind(V{"ondara", "--STATUS", "--status=1", "-v"}), 0);
  EXPECT_EQ(main::start_kind(V{"ondara", "--meettest"}), 2);
  EXPECT_FALSE(main::is_foreground_start(V{"ondara", "--background"}));
}

TEST(SessionLimits, MonitorChoicesNameUnnamedMonitors) {
  auto list = hostside::monitor_choices({{"", 1920, 1080, true}, {"  ", 1280, 1024, false}, {"DP-2", 800, 600, false}});
  ASSERT_EQ(list.size(), 3u);
  // Blank names get their one-based place in the list: index 1 becomes "Bildschirm 2".
  EXPECT_EQ(list[0], (proto::MonitorInfo{"Bildschirm 1", 1920, 1080, true}));
  EXPECT_EQ(list[1].name, "Bildschirm 2");
  EXPECT_EQ(list[2].name, "DP-2");
}

}  // namespace
