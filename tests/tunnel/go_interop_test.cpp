// The agent against a gateway built on Go's yamux library (an independent reading
// of the protocol): every request kind with its reply bytes, 64 MiB under flow
// control, the stream limit, the library's keep-alive pings and go-away.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <regex>
#include <thread>

#include "base/files.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/env.hpp"
#include "tests/tunnel/mux_pair.hpp"
#include "tunnel/config/agent_run.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Tries the condition before looking at the clock, so something already true returns at once, and
// it gets one last try after the final sleep. Returns false once the limit has passed.
bool poll_until(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The Go process does the judging: it drives the agent through each request kind and prints "ok"
// and a name for each step. This side builds and starts it, provides the echo service and the
// agent, then reads that output.
TEST(TunnelGoInterop, AgentServesTheGoLibrarysGateway) {
  testsupport::TempDir dir("od-go-gw");
  // Built here, offline, from Debian's packaged library (GOPATH mode).
  const std::string bin = (dir.path / "go_gateway").string();
  // HOME and the build cache point into the temporary folder, so the build leaves nothing behind
  // in the user's own. Compiler messages go to build.log, which the assertion below prints on
  // failure.
  const std::string build = "cd '" + std::string(ONDARA_SOURCE_DIR) + "/tests/tunnel/go_gateway' && GO111MODULE=off GOPATH=/usr/share/gocode GOCACHE='" +
                            dir.path.string() + "/cache' GOFLAGS= HOME='" + dir.path.string() + "' go build -o '" + bin +
                            "' main.go > '" + dir.path.string() + "/build.log' 2>&1";
  ASSERT_EQ(std::system(build.c_str()), 0) << "the Go gateway does not build (golang-go, golang-github-hashicorp-yamux-dev): "
                                           << base::read_file(dir.path / "build.log").value_or("");

  auto gw = pin::Identity::generate("od-gateway");
  ASSERT_TRUE(gw);
  ASSERT_TRUE(base::write_file_atomic(dir.path / "gw.crt", gw->cert_pem));
  ASSERT_TRUE(base::write_file_atomic(dir.path / "gw.key", gw->key_pem));

  // The local service: echo.
  asio::io_context local;
  // Port 0 lets the system pick a free port; the real number is read back below and given to both
  // the gateway and the agent.
  tcp::acceptor echo(local, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(local, [&]() -> asio::awaitable<void> {
    for (;;) {
      // as_tuple returns a failed accept as an error code instead of throwing, so the loop can
      // simply end.
      auto [ec, s] = co_await echo.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(local, tunneltest::echo(std::move(s)), asio::detached);
    }
  }, asio::detached);
  std::thread local_thread([&] { local.run(); });
  const uint16_t port = echo.local_endpoint().port();

  const std::string out = (dir.path / "gw.out").string();
  pid_t pid = testsupport::exec_child({bin, (dir.path / "gw.crt").string(), (dir.path / "gw.key").string(), std::to_string(port)},
                                      {}, out, (dir.path / "gw.err").string());
  // A failed ASSERT returns from the test at once; this destructor ends the child process on that
  // path too.
  struct End {
    pid_t& p;
    ~End() { testsupport::end_child(p); }
  } end{pid};
  int gw_port = 0;
  // The gateway chooses its own port and prints it, so the agent cannot be configured before this
  // line appears. Output without it yet just means another try.
  ASSERT_TRUE(poll_until([&] {
    std::smatch m;
    std::string o = base::read_file(out).value_or("");
    if (!std::regex_search(o, m, std::regex("port ([0-9]+)"))) return false;
    gw_port = std::stoi(m[1]);
    return true;
  }, 20s)) << base::read_file(out).value_or("") << base::read_file(dir.path / "gw.err").value_or("");

  asio::io_context ioc;
  // Keeps both ioc.run() threads from returning whenever no work happens to be queued.
  auto work = asio::make_work_guard(ioc);
  agent::StatusWatch status{agent::AgentStatus{}};
  allow::Watch<bool> stop{false};
  agent::AgentConfig cfg;
  cfg.identity = pin::Identity::generate("od-tunnel-1")->identity;
  cfg.gateways = {"127.0.0.1:" + std::to_string(gw_port)};
  // The pin is the fingerprint of the certificate written to gw.crt above, the same one the child
  // was started with.
  cfg.pins = {gw->identity.fingerprint()};
  // Port id 1 leads to the echo service, so bulk data sent by the gateway comes back through the
  // agent.
  cfg.ports = {{1, {"127.0.0.1", port}}};
  cfg.heartbeat_timeout = 60s;  // the Go gateway sends no ping streams
  cfg.backoff_initial = 10s;    // one session is all this test wants
  // Set from an ioc thread and read by the test thread, hence atomic.
  std::atomic<bool> done{false};
  agent::spawn_run(ioc, cfg, status, stop, [&](Status) { done = true; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc.run(); });

  // The result is kept and checked with EXPECT, so a timeout still goes on to show which steps
  // were reached.
  const bool finished = poll_until([&] { return base::read_file(out).value_or("").find("done") != std::string::npos; }, 200s);
  const std::string lines = base::read_file(out).value_or("");
  EXPECT_TRUE(finished) << lines;
  // The newline is part of the search, so "ok ports" cannot be satisfied by a longer line that
  // merely starts the same way.
  for (const char* name : {"ping", "ports", "unknown kind", "long list", "port not active", "bulk", "stream limit",
                           "after the limit", "keep-alive", "go-away"})
    EXPECT_NE(lines.find(std::string("ok ") + name + "\n"), std::string::npos) << name << "\n" << lines;
  EXPECT_EQ(lines.find("fail"), std::string::npos) << lines;
  // The gateway's list came with the handshake, the ports stream replaced it with the same.
  ASSERT_TRUE(poll_until([&] { return status.get().ports_report.has_value(); }, 5s));
  EXPECT_EQ(status.get().ports_report->generation, 2u);
  // The Go side closed the session.
  EXPECT_TRUE(poll_until([&] { return status.get().last_error.value_or("").find("tunnel closed by gateway") != std::string::npos; }, 20s))
      << status.get().last_error.value_or("(none)");

  // The agent must be asked to stop while the ioc threads still run, as they have to carry out its
  // shutdown and the callback that sets `done`. Only then may the context be stopped and its
  // threads joined.
  stop.set(true);
  EXPECT_TRUE(poll_until([&] { return done.load(); }, 30s));
  work.reset();
  ioc.stop();
  for (auto& t : threads) t.join();
  // The acceptor is still waiting for connections, so local.run() would not return without this
  // and the join would hang.
  local.stop();
  local_thread.join();
}

}  // namespace
