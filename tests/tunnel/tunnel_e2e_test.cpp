// End to end with real processes: od-relay with its tunnel gateway and exposed
// listeners, an enrolled `od-tunnel run`, curl and raw TCP clients through the
// gateway to local services, and the operator changing the relay's tables.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <pwd.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "base/files.hpp"
#include "platform/service_manager.hpp"
#include "relay/tunnel_sign.hpp"
#include "tests/support/child_process.hpp"
#include "tests/tunnel/tunnel_fixture.hpp"
#include "tests/tunnel/tunnel_processes.hpp"
#include "platform/service_table.hpp"
#include "tunnel/config/config.hpp"
#include "tunnel/config/identity.hpp"
#include "tunnel/service/service_host.hpp"

namespace {

using namespace tunneltest;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

uint8_t pattern(uint64_t i) { return uint8_t((i * 131 + (i >> 16)) & 0xff); }

// Local services on loopback: HTTP (GET /N answers N pattern bytes), one that says
// "hi" and closes its side first, and one that records how its connection ended.
struct LocalServices {
  asio::io_context ioc;
  tcp::acceptor http{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::acceptor half{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::acceptor hold{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::mutex mu;
  std::vector<std::string> half_got;
  std::vector<std::string> hold_ends;
  std::thread th;

  LocalServices() {
    asio::co_spawn(ioc, serve(http, &LocalServices::http_conn), asio::detached);
    asio::co_spawn(ioc, serve(half, &LocalServices::half_conn), asio::detached);
    asio::co_spawn(ioc, serve(hold, &LocalServices::hold_conn), asio::detached);
    th = std::thread([this] { ioc.run(); });
  }
  ~LocalServices() {
    ioc.stop();
    th.join();
  }
  using Handler = asio::awaitable<void> (LocalServices::*)(tcp::socket);
  asio::awaitable<void> serve(tcp::acceptor& a, Handler h) {
    for (;;) {
      auto [ec, s] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(ioc, (this->*h)(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> http_conn(tcp::socket s) {
    asio::streambuf req;
    auto [ec, n] = co_await asio::async_read_until(s, req, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string line(asio::buffers_begin(req.data()), asio::buffers_begin(req.data()) + n);
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("^GET /([0-9]+) "))) co_return;
    const uint64_t size = std::stoull(m[1]);
    std::string head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    std::vector<uint8_t> buf(256 * 1024);
    for (uint64_t at = 0; at < size;) {
      const std::size_t k = std::min<uint64_t>(buf.size(), size - at);
      for (std::size_t i = 0; i < k; ++i) buf[i] = pattern(at + i);
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), k), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
      at += k;
    }
    s.shutdown(tcp::socket::shutdown_send, ec);
    char c;
    co_await s.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
  }
  asio::awaitable<void> half_conn(tcp::socket s) {
    co_await asio::async_write(s, asio::buffer(std::string("hi")), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ec;
    s.shutdown(tcp::socket::shutdown_send, ec);
    std::string got;
    char buf[4096];
    for (;;) {
      auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      got.append(buf, n);
      if (rec) break;
    }
    std::lock_guard lk(mu);
    half_got.push_back(got);
  }
  asio::awaitable<void> hold_conn(tcp::socket s) {
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        std::lock_guard lk(mu);
        hold_ends.push_back(ec == asio::error::eof ? "eof" : ec == asio::error::connection_reset ? "reset" : ec.message());
        co_return;
      }
    }
  }
  uint16_t port(tcp::acceptor& a) const { return a.local_endpoint().port(); }
};

// Connects to 127.0.0.1:port; blocking.
int dial(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  timeval tv{30, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}
std::string read_to_end(int s) {
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(s, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, size_t(n));
  }
}

// Voluntary context switches of each thread of a process so far, by thread id and name.
std::map<std::string, uint64_t> voluntary_switches(pid_t pid) {
  std::map<std::string, uint64_t> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream in(base::read_file(t.path() / "status").value_or(""));
    std::string name;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("Name:")) name = std::string(base::trim(line.substr(5)));
      if (line.starts_with("voluntary_ctxt_switches:"))
        out[t.path().filename().string() + " " + name] = std::stoull(line.substr(24));
    }
  }
  return out;
}

struct TunnelE2e : ::testing::Test {
  tunneltest::TunnelFolders f;
  LocalServices local;
  std::unique_ptr<GatewayRelay> relay;
  std::string gw;

  void SetUp() override { ASSERT_TRUE(service::ensure_account()); }
  void TearDown() override { (void)platform::services::stop_service("OndaraTunnel", 3s); }
  // od-relay with its gateway; the tunnel trusts it, and config.json names the gateway and its pin.
  void start_relay(const std::vector<std::string>& exposes) {
    relay = std::make_unique<GatewayRelay>(f.root.path, exposes);
    gw = point_at(*relay, f);
  }
  std::string audit_text() { return base::read_file(f.data / "audit.log").value_or(""); }
  int count(const std::string& needle) {
    const std::string t = audit_text();
    int n = 0;
    for (auto at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }
  bool audit_has(const std::string& needle, int times = 1, std::chrono::milliseconds limit = 60s) {
    return poll_until([&] { return count(needle) >= times; }, limit);
  }
  Ran op(std::vector<std::string> args) { return operator_cmd(*relay, std::move(args), f.root.path); }
  Ran tunnel(std::vector<std::string> args) {
    std::vector<std::string> a = {kTunnel};
    a.insert(a.end(), args.begin(), args.end());
    return run(a, f.root.path);
  }
  void wake() { ASSERT_TRUE(base::write_file_atomic(f.data / "wake.flag", "1")); }
  // The program to install as the service. The service's account reaches its folders through
  // the test's own, and the relay's certificate outside the relay's private folder; it is
  // installed from a copy the account can reach whatever the build folder's rights are.
  fs::path service_program() {
    fs::permissions(f.root.path, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
    fs::copy_file(relay->data / "tls-cert.pem", f.root.path / "relay-cert.pem");
    setenv("SSL_CERT_FILE", (f.root.path / "relay-cert.pem").c_str(), 1);
    const fs::path program = f.root.path / "od-tunnel";
    fs::copy_file(kTunnel, program);
    return program;
  }
  Ran install() { return run({(f.root.path / "od-tunnel").string(), "install"}, f.root.path); }
  // The service installed, enrolled against od-relay (which starts it) and running: its pid.
  pid_t enrolled_service() {
    start_relay({"127.0.0.1:0=" + kVnid + ":1"});
    if (::testing::Test::HasFatalFailure()) return 0;
    service_program();
    Ran in = install();
    EXPECT_EQ(in.code, 0) << in.err;
    Ran tok = op({"enrol-token", "--device", kVnid, "--org", "7"});
    EXPECT_EQ(tok.code, 0) << tok.err;
    Ran en = tunnel({"enrol", std::string(base::trim(tok.out)), "--port", "1=" + std::to_string(local.port(local.http))});
    EXPECT_EQ(en.code, 0) << en.out << en.err;
    auto st = platform::services::query("OndaraTunnel");
    if (!st || st->state != platform::services::kRunning || st->pid <= 0) ADD_FAILURE() << "the service is not running";
    return st && st->state == platform::services::kRunning ? st->pid : 0;
  }
  // Fetches /N through the exposed HTTP listener into a file; checks every byte.
  ::testing::AssertionResult fetch(uint64_t size, const std::string& name) {
    const fs::path out = f.root.path / name;
    Ran r = run({"/usr/bin/curl", "-sS", "--max-time", "120", "-o", out.string(),
                 "http://127.0.0.1:" + std::to_string(relay->exposed[0]) + "/" + std::to_string(size)},
                f.root.path / "curl");
    if (r.code != 0) return ::testing::AssertionFailure() << "curl " << r.code << ": " << r.err;
    std::ifstream in(out, std::ios::binary);
    std::vector<char> buf(1 << 20);
    uint64_t at = 0;
    while (in) {
      in.read(buf.data(), std::streamsize(buf.size()));
      const auto n = uint64_t(in.gcount());
      for (uint64_t i = 0; i < n; ++i)
        if (uint8_t(buf[i]) != pattern(at + i)) return ::testing::AssertionFailure() << "byte " << at + i << " differs";
      at += n;
    }
    std::error_code ec;
    fs::remove(out, ec);
    if (at != size) return ::testing::AssertionFailure() << "got " << at << " of " << size << " bytes";
    return ::testing::AssertionSuccess();
  }
};

TEST_F(TunnelE2e, RunCarriesConnectionsAndFollowsTheRelay) {
  fs::create_directories(f.root.path / "curl");
  start_relay({"127.0.0.1:0=" + kVnid + ":1", "127.0.0.1:0=" + kVnid + ":2", "127.0.0.1:0=" + kVnid + ":3"});
  if (HasFatalFailure()) return;
  const std::string p1 = std::to_string(local.port(local.http)), p2 = std::to_string(local.port(local.half)),
                    p3 = std::to_string(local.port(local.hold));

  Ran tok = op({"enrol-token", "--device", kVnid, "--org", "7"});
  ASSERT_EQ(tok.code, 0) << tok.err;
  Ran en = tunnel({"enrol", std::string(base::trim(tok.out)), "--port", "1=" + p1, "--port", "2=" + p2, "--port", "3=" + p3});
  // No service installed: enrolled, not active (exit 3); `run` carries the tunnel here.
  ASSERT_EQ(en.code, 3) << en.out << en.err;
  ASSERT_EQ(op({"enable", "--device", kVnid}).code, 0);
  ASSERT_EQ(op({"ports", "--device", kVnid, "1=" + p1, "2=" + p2, "3=" + p3}).code, 0);

  TunnelRun agent(f.root.path);
  ASSERT_TRUE(audit_has("\"event\":\"gateway_up\"")) << audit_text() << base::read_file(f.root.path / "run.err").value_or("");
  const std::string a = audit_text();
  EXPECT_NE(a.find("{\"detail\":{\"allow_list\":null,\"builtin_pins\":" + std::to_string(config::builtin_pins().size()) +
                   ",\"gateway_pins\":1,\"gateways\":[\"" + gw +
                   "\"],\"pin\":\"" + identity::DeviceIdentity::load(f.data)->pin_string() +
                   "\",\"port_ids\":[1,2,3],\"stage\":\"agent\"},\"event\":\"service_start\""),
            std::string::npos)
      << a;
  EXPECT_NE(a.find("{\"detail\":{\"gateway\":\"" + gw + "\",\"sessions\":1},\"event\":\"gateway_up\""), std::string::npos) << a;
  EXPECT_NE(a.find("{\"detail\":{\"active\":[{\"port\":" + p1 + ",\"port_id\":1},{\"port\":" + p2 + ",\"port_id\":2},{\"port\":" +
                   p3 + ",\"port_id\":3}],\"applied\":1,\"dropped\":0,\"gateway\":\"" + gw +
                   "\",\"unused_local\":[]},\"event\":\"ports_applied\""),
            std::string::npos)
      << a;
  ASSERT_TRUE(audit_has("\"event\":\"tunnel_gate\"")) << audit_text();

  // Connected and idle, the agent sleeps: its threads wake only for their timers.
  {
    std::this_thread::sleep_for(1s);
    const auto before = voluntary_switches(agent.pid);
    std::this_thread::sleep_for(10s);
    uint64_t woke = 0;
    std::string each;
    for (const auto& [thread, n] : voluntary_switches(agent.pid)) {
      const uint64_t d = n - (before.contains(thread) ? before.at(thread) : 0);
      woke += d;
      if (d) each += " " + thread + ": " + std::to_string(d);
    }
    EXPECT_LT(woke, 50u) << "voluntary context switches in 10 s of idling:" << each;
  }

  // Bytes through the exposed listener, whole and intact, one at a time and many at once.
  EXPECT_TRUE(fetch(0, "zero"));
  EXPECT_TRUE(fetch(1 << 20, "one"));
  EXPECT_TRUE(fetch(256ull << 20, "big"));
  {
    std::vector<std::thread> many;
    std::atomic<int> good{0};
    for (int i = 0; i < 12; ++i)
      many.emplace_back([&, i] {
        if (fetch(1 << 20, "many" + std::to_string(i))) ++good;
      });
    for (auto& t : many) t.join();
    EXPECT_EQ(good, 12);
  }

  // The local service closes first; the bytes sent afterwards still reach it.
  {
    int s = dial(relay->exposed[1]);
    ASSERT_GE(s, 0);
    std::string hi;
    char c;
    while (hi.size() < 2 && ::read(s, &c, 1) == 1) hi.push_back(c);
    EXPECT_EQ(hi, "hi");
    EXPECT_EQ(read_to_end(s), "");  // its half-close arrived
    const std::string later = "later bytes";
    EXPECT_EQ(::write(s, later.data(), later.size()), ssize_t(later.size()));
    ::shutdown(s, SHUT_WR);
    ASSERT_TRUE(poll_until([&] {
      std::lock_guard lk(local.mu);
      return !local.half_got.empty();
    }));
    EXPECT_EQ(local.half_got[0], later);
    ::close(s);
  }
  // A reset on the gateway's side resets the local connection.
  {
    int s = dial(relay->exposed[2]);
    ASSERT_GE(s, 0);
    ASSERT_EQ(::write(s, "x", 1), 1);
    std::this_thread::sleep_for(200ms);  // the stream and its local connection are set up
    linger l{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(s);
    ASSERT_TRUE(poll_until([&] {
      std::lock_guard lk(local.mu);
      return !local.hold_ends.empty();
    }));
    std::lock_guard lk(local.mu);
    EXPECT_EQ(local.hold_ends[0], "reset");
  }

  // The operator moves port_id 3 to another local port: the gateway's ports stream brings the
  // new list live (dropped: the local list still says otherwise), the local list follows
  // after the allow-list check that a wake.flag brings.
  const std::string p4 = std::to_string(local.port(local.http));
  ASSERT_EQ(op({"ports", "--device", kVnid, "1=" + p1, "2=" + p2, "3=" + p4}).code, 0);
  ASSERT_TRUE(audit_has("{\"detail\":{\"gateway\":\"" + gw + "\",\"port_id\":3,\"reason\":\"target_port_mismatch\",\"target_port\":" +
                        p4 + "},\"event\":\"ports_dropped\""))
      << audit_text();
  EXPECT_TRUE(audit_has("\"applied\":2,\"dropped\":1")) << audit_text();
  wake();
  ASSERT_TRUE(audit_has("\"applied\":3,\"dropped\":0")) << audit_text();
  EXPECT_NE(audit_text().find("{\"port\":" + p4 + ",\"port_id\":3}],\"applied\":3"), std::string::npos) << audit_text();

  // Gate off at the relay: the session ends, the agent idles; on again: it is wanted and back.
  ASSERT_EQ(op({"gate", "--device", kVnid, "off"}).code, 0);
  wake();
  ASSERT_TRUE(audit_has("{\"detail\":{\"reason\":\"tunnel off, no probe window\"},\"event\":\"gateway_idle\"")) << audit_text();
  EXPECT_TRUE(audit_has("{\"detail\":{\"error\":\"" + gw + ": probe window closed / tunnel switched off at the relay\"},\"event\":\"gateway_down\""))
      << audit_text();
  ASSERT_EQ(op({"gate", "--device", kVnid, "on"}).code, 0);
  wake();
  ASSERT_TRUE(audit_has("{\"detail\":{\"reason\":\"tunnel on / probe window open\"},\"event\":\"gateway_wanted\"")) << audit_text();
  ASSERT_TRUE(audit_has("{\"detail\":{\"gateway\":\"" + gw + "\",\"sessions\":2},\"event\":\"gateway_up\"")) << audit_text();
  EXPECT_TRUE(fetch(1 << 20, "after"));

  // The operator removes the key: the session is dropped and every new one refused with access_denied.
  ASSERT_EQ(op({"remove", "--device", kVnid}).code, 0);
  ASSERT_TRUE(audit_has("\"event\":\"gateway_auth_rejected\"")) << audit_text();
  EXPECT_TRUE(audit_has("{\"detail\":{\"consecutive\":3,\"error\":\"" + gw + ": TLS: "));
  EXPECT_NE(audit_text().find("alert access denied"), std::string::npos) << audit_text();
  EXPECT_TRUE(fs::exists(f.data / "gateway-auth.json"));
  // Registered and switched on again: the next session clears the record.
  Ran sub = tunnel({"submit"});
  ASSERT_EQ(sub.code, 0) << sub.out << sub.err;
  ASSERT_EQ(op({"enable", "--device", kVnid}).code, 0);
  wake();
  ASSERT_TRUE(audit_has("\"event\":\"gateway_auth_ok\"")) << audit_text();
  ASSERT_TRUE(audit_has("\"sessions\":3},\"event\":\"gateway_up\"")) << audit_text();
  EXPECT_FALSE(fs::exists(f.data / "gateway-auth.json"));

  // A line on standard input ends run.
  EXPECT_EQ(agent.finish(), 0);
  const std::string all = audit_text();
  const auto last = all.rfind('\n', all.size() - 2);
  EXPECT_EQ(all.substr(last + 1).rfind("{\"detail\":{},\"event\":\"service_stop\"", 0), 0u) << all;
}

// The service through the manager: installed before enrolment, activated by enrol,
// restarted by a changed local list, carrying traffic, reinstalled, stopped, failing
// to start on a broken config.json, and removed.
TEST_F(TunnelE2e, ServiceInstallActivateRestartStopAndRemove) {
  namespace svc = platform::services;
  fs::create_directories(f.root.path / "curl");
  start_relay({"127.0.0.1:0=" + kVnid + ":1"});
  if (HasFatalFailure()) return;
  const fs::path table = f.root.path / "svc";
  auto service_out = [&] { return base::read_file(table / "OndaraTunnel.out").value_or(""); };
  auto service_pid = [&] {
    auto st = svc::query("OndaraTunnel");
    return st && st->state == svc::kRunning ? st->pid : 0;
  };
  // A stopped service's supervisor is gone before the next start.
  auto supervisor_gone = [&] { return poll_until([&] { return !fs::exists(table / "OndaraTunnel.host"); }, 20s); };
  // Stop: STOP_PENDING with its wait hint, then STOPPED with (0, 0); its supervisor gone.
  auto stop_service = [&]() -> ::testing::AssertionResult {
    if (!poll_until([&] { return service_pid() != 0; }, 20s)) return ::testing::AssertionFailure() << "not running";
    auto pending = svc::control("OndaraTunnel", svc::kControlStop);
    if (!pending) return ::testing::AssertionFailure() << pending.error().text;
    if (pending->state != svc::kStopPending || pending->wait_hint != 5000)
      return ::testing::AssertionFailure() << "control answered state " << pending->state << " hint " << pending->wait_hint;
    auto stopped = svc::wait_for_state("OndaraTunnel", svc::kStopped, 30s);
    if (!stopped || stopped->state != svc::kStopped || stopped->win32_exit != 0 || stopped->specific_exit != 0)
      return ::testing::AssertionFailure() << "not stopped with (0, 0)";
    if (!supervisor_gone()) return ::testing::AssertionFailure() << "supervisor still there";
    return ::testing::AssertionSuccess();
  };

  const fs::path program = service_program();
  const fs::path units = f.root.path / "units";
  ::setenv("OD_SYSTEMD_UNIT_DIR", units.c_str(), 1);
  Ran in = install();
  ::unsetenv("OD_SYSTEMD_UNIT_DIR");
  ASSERT_EQ(in.code, 0) << in.err;
  // A unit for the start at boot only where systemd runs; install succeeds either way.
  EXPECT_EQ(fs::exists(units / "ondara-tunnel.service"), svc::systemd_runs());
  EXPECT_TRUE(audit_has("{\"detail\":{\"account\":\"NT SERVICE\\\\OndaraTunnel\",\"start\":\"Demand\"},\"event\":\"service_installed\""))
      << audit_text();
  auto def = svc::open("OndaraTunnel");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->start_type, svc::kStartDemand);
  EXPECT_EQ(def->program, program);
  EXPECT_EQ(def->args, std::vector<std::string>{"--service"});
  EXPECT_EQ(def->display_name, "Ondara Tunnel (Kelvosa)");
  EXPECT_EQ(def->failure_actions, (svc::FailureActions{3600, {5000, 10000, 30000}, true}));
  EXPECT_EQ(def->account, "ondara-tunnel");
  EXPECT_NE(std::find(def->env.begin(), def->env.end(), "OD_TUNNEL_DIR=" + f.data.string()), def->env.end());
  struct stat sb{};
  ASSERT_EQ(::stat(f.data.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 02770u);
  EXPECT_EQ(sb.st_uid, 0u);
  EXPECT_EQ(sb.st_gid, ::getgrnam("ondara-tunnel")->gr_gid);
  ASSERT_EQ(::stat((f.data / "config.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0640u);

  // enrol activates: automatic start, running, audited under "enrol".
  const std::string p1 = std::to_string(local.port(local.http)), p2 = std::to_string(local.port(local.half));
  Ran tok = op({"enrol-token", "--device", kVnid, "--org", "7"});
  ASSERT_EQ(tok.code, 0) << tok.err;
  Ran en = tunnel({"enrol", std::string(base::trim(tok.out)), "--port", "1=" + p1});
  ASSERT_EQ(en.code, 0) << en.out << en.err << service_out();
  EXPECT_TRUE(en.out.ends_with("service OndaraTunnel: automatic, running\n")) << en.out;
  EXPECT_EQ(svc::open("OndaraTunnel")->start_type, svc::kStartAuto);
  EXPECT_TRUE(std::regex_search(audit_text(), std::regex("\\{\"detail\":\\{\"already_running\":false,\"by\":\"enrol\",\"start\":"
                                                         "\"Auto\",\"state\":\"running\",\"waited_ms\":[0-9]+\\},\"event\":\"service_activated\"")))
      << audit_text();
  EXPECT_TRUE(audit_has("{\"detail\":{\"enrolled\":true,\"pid\":" + std::to_string(service_pid()) +
                        ",\"stage\":\"scm\"},\"event\":\"service_start\""))
      << audit_text();
  // It runs as the account install made, without capabilities.
  const passwd* account = ::getpwnam("ondara-tunnel");
  ASSERT_NE(account, nullptr);
  const std::string uid = std::to_string(account->pw_uid);
  const std::string proc = base::read_file("/proc/" + std::to_string(service_pid()) + "/status").value_or("");
  EXPECT_NE(proc.find("\nUid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n"), std::string::npos) << proc;
  EXPECT_NE(proc.find("\nCapEff:\t0000000000000000\n"), std::string::npos) << proc;

  // A changed local list restarts the running service.
  const pid_t first = service_pid();
  ASSERT_GT(first, 0);
  Ran add = tunnel({"ports", "add", "2=" + p2});
  EXPECT_EQ(add.code, 0) << add.err;
  EXPECT_EQ(add.out, "service restarted - the new list applies now\nlocal port: port_id 1 -> 127.0.0.1:" + p1 +
                         "\nlocal port: port_id 2 -> 127.0.0.1:" + p2 + "\n");
  EXPECT_TRUE(audit_has("{\"detail\":{\"reason\":\"ports\"},\"event\":\"service_restarted\""));
  ASSERT_TRUE(poll_until([&] { return service_pid() != 0; }, 20s)) << service_out() << audit_text();
  EXPECT_NE(service_pid(), first);
  EXPECT_TRUE(audit_has("\"port_ids\":[1,2],\"stage\":\"agent\"},\"event\":\"service_start\"")) << audit_text();
  Ran rm = tunnel({"ports", "remove", "2"});
  EXPECT_EQ(rm.code, 0) << rm.err;
  EXPECT_TRUE(rm.out.starts_with("service restarted - the new list applies now\n")) << rm.out;
  EXPECT_TRUE(audit_has("\"event\":\"service_restarted\"", 2));

  // Stopped: STOP_PENDING with its wait hint, then STOPPED with (0, 0) after service_stop.
  ASSERT_TRUE(stop_service());
  EXPECT_TRUE(audit_has("{\"detail\":{},\"event\":\"service_stop\""));
  // Installed but not running: a changed local list waits for the next start.
  Ran later = tunnel({"ports", "add", "2=" + p2});
  EXPECT_EQ(later.code, 0) << later.err;
  EXPECT_TRUE(later.out.starts_with("service not running - the list applies at its next start\n")) << later.out;
  ASSERT_EQ(tunnel({"ports", "remove", "2"}).code, 0);
  EXPECT_EQ(count("\"event\":\"service_restarted\""), 2);
  Ran up = tunnel({"activate"});
  ASSERT_EQ(up.code, 0) << up.err << service_out();
  EXPECT_TRUE(audit_has("{\"detail\":{\"already_running\":false,\"by\":\"activate\""));

  // Switched on at the relay: the service's agent carries the traffic.
  ASSERT_EQ(op({"enable", "--device", kVnid}).code, 0);
  ASSERT_EQ(op({"ports", "--device", kVnid, "1=" + p1}).code, 0);
  ASSERT_TRUE(poll_until([&] { return service_pid() != 0; }, 20s)) << service_out();
  wake();
  ASSERT_TRUE(audit_has("{\"detail\":{\"gateway\":\"" + gw + "\",\"sessions\":1},\"event\":\"gateway_up\"")) << audit_text()
                                                                                                   << service_out();
  EXPECT_TRUE(audit_has("{\"detail\":{\"connect\":true,\"probe_left_s\":null,\"relay\":\"on\"},\"event\":\"tunnel_gate\""))
      << audit_text();
  EXPECT_TRUE(audit_has("{\"detail\":{\"active\":[{\"port\":" + p1 + ",\"port_id\":1}],\"applied\":1,\"dropped\":0,\"gateway\":\"" +
                        gw + "\",\"unused_local\":[]},\"event\":\"ports_applied\""))
      << audit_text();
  EXPECT_TRUE(fetch(1 << 20, "service"));

  // Installing again reconfigures and leaves it running; activating again finds it running.
  const pid_t running = service_pid();
  ASSERT_EQ(install().code, 0);
  EXPECT_TRUE(audit_has("\"start\":\"Auto\"},\"event\":\"service_installed\""));
  EXPECT_EQ(service_pid(), running);
  Ran again = tunnel({"activate"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "service OndaraTunnel: automatic, running\n");
  EXPECT_TRUE(audit_has("{\"detail\":{\"already_running\":true,\"by\":\"activate\""));

  auto asked = svc::control("OndaraTunnel", svc::kControlInterrogate);
  ASSERT_TRUE(asked) << asked.error().text;
  EXPECT_EQ(asked->state, svc::kRunning);
  EXPECT_EQ(asked->controls, svc::kAcceptStop | svc::kAcceptShutdown);
  EXPECT_EQ(asked->checkpoint, 2u);  // after START_PENDING 0 and RUNNING 1 of this process
  ASSERT_TRUE(stop_service());

  // A broken config.json or device key: the service stops at once with its code, and activate says so.
  struct Broken {
    const char* file;
    uint32_t code;
    std::string text;
  };
  for (const auto& c : std::vector<Broken>{{"config.json", 10, "config.json unreadable or invalid"},
                                           {"device.key", 11, "device key / certificate unreadable (folder ACL? DPAPI?)"}}) {
    SCOPED_TRACE(c.file);
    const std::string kept = *base::read_file(f.data / c.file);
    ASSERT_TRUE(base::write_file_atomic(f.data / c.file, "{"));
    Ran bad = tunnel({"activate"});
    EXPECT_EQ(bad.code, 3);
    EXPECT_EQ(bad.err, "Error: service stopped right after the start: service exit " + std::to_string(c.code) + ": " + c.text +
                           " - see audit.log\n");
    EXPECT_TRUE(audit_has("\"reason\":\"stopped immediately\",\"service_exit\":" + std::to_string(c.code) +
                          ",\"win32\":1066},\"event\":\"service_activate_failed\""))
        << audit_text();
    ASSERT_TRUE(base::write_file_atomic(f.data / c.file, kept));
    ASSERT_EQ(::chown((f.data / c.file).c_str(), 0, ::getgrnam("ondara-tunnel")->gr_gid), 0);
    ASSERT_EQ(::chmod((f.data / c.file).c_str(), 0640), 0);
    // A start failure is a failure: the failure actions start it again, now with its file back.
    ASSERT_TRUE(poll_until([&] { return service_pid() != 0; }, 30s)) << service_out();
    ASSERT_TRUE(stop_service());
  }

  // Removed, with its boot unit; a second removal finds nothing and audits nothing.
  ::setenv("OD_SYSTEMD_UNIT_DIR", units.c_str(), 1);
  Ran out = tunnel({"uninstall"});
  ::unsetenv("OD_SYSTEMD_UNIT_DIR");
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_FALSE(fs::exists(units / "ondara-tunnel.service"));
  EXPECT_TRUE(audit_has("{\"detail\":{},\"event\":\"service_uninstalled\""));
  EXPECT_EQ(svc::open("OndaraTunnel").error().code, svc::kErrDoesNotExist);
  // Its account goes with it; what its group could read is root's again, so an account that
  // later gets the same number reads nothing of it.
  EXPECT_EQ(::getpwnam("ondara-tunnel"), nullptr);
  EXPECT_EQ(::getgrnam("ondara-tunnel"), nullptr);
  for (const auto& p : {f.data, f.data / "device.key", f.data / "config.json"}) {
    struct stat sb{};
    ASSERT_EQ(::stat(p.c_str(), &sb), 0) << p;
    EXPECT_EQ(sb.st_gid, 0u) << p;
  }
  const int lines = count("\"event\":");
  Ran gone = tunnel({"uninstall"});
  EXPECT_EQ(gone.code, 1);
  EXPECT_EQ(gone.err, "Error: The specified service does not exist as an installed service. (os error 1060)\n");
  EXPECT_EQ(count("\"event\":"), lines);
}

// A process held stopped (SIGSTOP), as a program that hangs; killed at the end.
struct Frozen {
  int fd;
  explicit Frozen(pid_t pid) : fd(int(::syscall(SYS_pidfd_open, pid, 0))) {
    ::syscall(SYS_pidfd_send_signal, fd, SIGSTOP, nullptr, 0);
  }
  bool gone() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  ~Frozen() {
    ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    ::close(fd);
  }
};

// A service that hangs in its stop does not outlast its uninstallation: `uninstall` ends
// only once the service is gone (its program ended after a while), so an installation right
// after finds nothing marked for deletion, and the enrolled PC's service runs again.
TEST_F(TunnelE2e, UninstallEndsOnceTheServiceIsGoneAndAReinstallFollowsAtOnce) {
  namespace svc = platform::services;
  const pid_t pid = enrolled_service();
  ASSERT_GT(pid, 0);
  Frozen hung(pid);  // the stop it is sent stays unanswered
  ASSERT_GE(hung.fd, 0);

  Ran gone = tunnel({"uninstall"});
  EXPECT_EQ(gone.code, 0) << gone.err;
  EXPECT_TRUE(hung.gone());
  EXPECT_FALSE(svc::is_installed("OndaraTunnel"));
  EXPECT_FALSE(fs::exists(f.root.path / "svc" / "OndaraTunnel.delete"));
  EXPECT_EQ(::getpwnam("ondara-tunnel"), nullptr);

  // Installed again at once: registered to start by itself (the PC is enrolled), and it starts.
  Ran again = install();
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_TRUE(audit_has("\"start\":\"Auto\"},\"event\":\"service_installed\"")) << audit_text();
  Ran up = tunnel({"activate"});
  EXPECT_EQ(up.code, 0) << up.err;
  EXPECT_EQ(up.out, "service OndaraTunnel: automatic, running\n");
}

// An uninstallation cut short leaves its hung service marked: an installation waits for it
// within its bound and then says what is wrong, changing nothing; the next uninstallation
// sees the deletion through, and then the installation works.
TEST_F(TunnelE2e, AServiceStillBeingRemovedIsNamedByTheInstallationAndGoesWithTheNextUninstall) {
  namespace svc = platform::services;
  const pid_t pid = enrolled_service();
  ASSERT_GT(pid, 0);
  Frozen hung(pid);
  ASSERT_GE(hung.fd, 0);
  pid_t cut = testsupport::exec_child({kTunnel, "uninstall"}, environment(), (f.root.path / "cut.out").string(),
                                      (f.root.path / "cut.out").string());
  ASSERT_TRUE(poll_until([&] { return fs::exists(f.root.path / "svc" / "OndaraTunnel.delete"); }, 20s));
  testsupport::end_child(cut);

  Ran refused = install();
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            "Error: service OndaraTunnel is still being removed (uninstalled, not yet stopped): The specified service "
            "has been marked for deletion. (os error 1072)\n");
  EXPECT_FALSE(hung.gone());
  EXPECT_EQ(count("\"event\":\"service_installed\""), 1);

  Ran gone = tunnel({"uninstall"});
  EXPECT_EQ(gone.code, 0) << gone.err;
  EXPECT_TRUE(hung.gone());
  EXPECT_FALSE(svc::is_installed("OndaraTunnel"));
  EXPECT_EQ(count("\"event\":\"service_uninstalled\""), 1);  // the deletion was the first one's
  Ran again = install();
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_TRUE(svc::is_installed("OndaraTunnel"));
}

TEST_F(TunnelE2e, RunWithoutEnrolmentEndsAtOnce) {
  Ran r = tunnel({"run"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(audit_text().find("{\"detail\":{},\"event\":\"not_enrolled_idle_exit\""), std::string::npos) << audit_text();
  EXPECT_EQ(count("\"event\":"), 1);
}

TEST_F(TunnelE2e, RunWithABadTargetFailsAsTheServiceBody) {
  identity::DeviceIdentity id = *identity::DeviceIdentity::generate(kVnid);
  ASSERT_TRUE(id.save(f.data, false));
  ASSERT_TRUE(base::write_file_atomic(
      f.data / "config.json",
      "{\"device_id\":\"" + kVnid + "\",\"org\":7,\"gateways\":[\"127.0.0.1:1\"],\"gateway_pins\":[\"" + tunneltest::kPin +
          "\"],\"targets\":[{\"port_id\":1,\"port\":80,\"host\":\"10.0.0.1\"}]}"));
  Ran r = tunnel({"run"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
  const std::string a = audit_text();
  EXPECT_EQ(a.find("\"service_start\""), std::string::npos) << a;
  EXPECT_TRUE(a.find("\"event\":\"service_failed\"") != std::string::npos ||
              a.find("\"event\":\"service_start_failed\"") != std::string::npos)
      << a;
}

}  // namespace
