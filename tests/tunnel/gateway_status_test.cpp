// The gateway-status task: which audit lines each change of the agent status
// gives, in which order, and when it asks the allow-list loop for a check.
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "tests/tunnel/tunnel_fixture.hpp"
#include "tunnel/config/gateway_status.hpp"

namespace {

using nlohmann::json;
using agent::AgentStatus;

// `t` is handed to every call within a test, so each status is judged against the ones before it.
// `seen` counts the audit lines already returned, and `checks` counts how often the callback asked
// for an allow-list check.
struct StatusAuditTest : ::testing::Test {
  tunneltest::TunnelFolders f;
  service::StatusAudit t{f.data, {}, {}};
  int checks = 0;
  size_t seen = 0;
  // The audit lines since the last call, as "event detail".
  std::vector<std::string> change(const AgentStatus& s, uint64_t now = 1000) {
    service::status_changed(t, s, now, [&] { ++checks; });
    std::vector<std::string> out;
    std::string all = base::read_file(f.data / "audit.log").value_or("");
    std::vector<std::string> lines;
    for (size_t at = 0; at < all.size();) {
      auto nl = all.find('\n', at);
      lines.push_back(all.substr(at, nl - at));
      // Counts on each audit line ending in a newline, the last one included.
      at = nl + 1;
    }
    for (size_t i = seen; i < lines.size(); ++i) {
      auto j = json::parse(lines[i]);
      // dump() writes object keys in sorted order, which is why the expected details list them
      // alphabetically.
      out.push_back(j["event"].get<std::string>() + " " + j["detail"].dump());
    }
    seen = lines.size();
    return out;
  }
};

using Lines = std::vector<std::string>;

// Follows one agent from refusals to a session, a change of gateway and a closed gate. The times
// 100 to 104 matter: `since` must name the first refusal, at 100, and not the third, at 102, which
// triggers the event.
TEST_F(StatusAuditTest, RefusalsThenASessionGiveAuthEventsBeforeTheConnection) {
  AgentStatus s;
  s.last_error = "gw:1: TLS: tlsv1 alert access denied";
  s.auth_rejections = 1;
  EXPECT_EQ(change(s, 100), (Lines{"gateway_unreachable {\"error\":\"gw:1: TLS: tlsv1 alert access denied\"}"}));
  s.auth_rejections = 2;
  EXPECT_EQ(change(s, 101), Lines{});  // same text: one unreachable line only
  s.auth_rejections = 3;
  EXPECT_EQ(change(s, 102), (Lines{"gateway_auth_rejected {\"consecutive\":3,\"error\":\"gw:1: TLS: tlsv1 alert access denied\",\"since\":100}"}));
  EXPECT_TRUE(std::filesystem::exists(f.data / "gateway-auth.json"));
  // The new error text gives a new unreachable line, but the count is still 3, so the auth event
  // is not repeated.
  s.last_error = "gw:1: connect: Connection refused";
  EXPECT_EQ(change(s, 103), (Lines{"gateway_unreachable {\"error\":\"gw:1: connect: Connection refused\"}"}));

  // A fresh status in which the refusal count is not set. The auth_ok line still says 3 since 100,
  // so those values come from what was remembered of the earlier calls, and the marker file goes
  // away with them.
  AgentStatus up;
  up.connected = "gw:2";
  up.connects = 1;
  EXPECT_EQ(change(up, 104), (Lines{"gateway_auth_ok {\"consecutive\":3,\"error\":null,\"since\":100}",
                                    "gateway_up {\"gateway\":\"gw:2\",\"sessions\":1}"}));
  EXPECT_FALSE(std::filesystem::exists(f.data / "gateway-auth.json"));

  // A new gateway without an absent value between: only the new one is up.
  up.connected = "gw:3";
  up.connects = 2;
  EXPECT_EQ(change(up), (Lines{"gateway_up {\"gateway\":\"gw:3\",\"sessions\":2}"}));
  up.connected.reset();
  up.last_error = "gw:3: heartbeat timeout";
  // Closing the gate and losing the session arrive in one status; the idle line has to come before
  // the down line.
  up.gate_closed = true;
  EXPECT_EQ(change(up), (Lines{"gateway_idle {\"reason\":\"tunnel off, no probe window\"}",
                               "gateway_down {\"error\":\"gw:3: heartbeat timeout\"}"}));
  up.gate_closed = false;
  EXPECT_EQ(change(up), (Lines{"gateway_wanted {\"reason\":\"tunnel on / probe window open\"}"}));
}

TEST_F(StatusAuditTest, PortsReportsAreAuditedOnceAndAMissingLocalPortAsksForACheck) {
  AgentStatus s;
  s.connected = "gw:1";
  s.connects = 1;
  // One port is active, two are dropped for different reasons, and local port 9 is unused. Each
  // dropped port gets its own line before the summary, which counts applied 1 and dropped 2.
  s.ports_report = agent::PortsReport{"gw:1", {{1, 22}}, {{2, 3389, "target_port_mismatch"}, {3, 80, "not_in_local_config"}}, {9}, 1};
  EXPECT_EQ(change(s), (Lines{"gateway_up {\"gateway\":\"gw:1\",\"sessions\":1}",
                              "ports_dropped {\"gateway\":\"gw:1\",\"port_id\":2,\"reason\":\"target_port_mismatch\",\"target_port\":3389}",
                              "ports_dropped {\"gateway\":\"gw:1\",\"port_id\":3,\"reason\":\"not_in_local_config\",\"target_port\":80}",
                              "ports_applied {\"active\":[{\"port\":22,\"port_id\":1}],\"applied\":1,\"dropped\":2,\"gateway\":\"gw:1\",\"unused_local\":[9]}"}));
  // Two ports were dropped but only one check was asked for: the port missing from the local
  // config is the one that calls for it.
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(change(s), Lines{});  // the same report again
  // A changed report is audited again: one line for the dropped port and one for the summary. The
  // last number, 1 before and 2 now, does not show up in the audit lines.
  s.ports_report = agent::PortsReport{"gw:1", {{1, 22}}, {{2, 3389, "target_port_mismatch"}}, {}, 2};
  EXPECT_EQ(change(s).size(), 2u);
  EXPECT_EQ(checks, 1);  // a mismatch alone is no reason to look at the relay
}

}  // namespace
