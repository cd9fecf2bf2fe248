// End to end with real processes: od-relay with its tunnel gateway and exposed
// listeners, an enrolled `od-tunnel run`, curl and raw TCP clients through the
// gateway to local services, and the operator changing the relay's tables.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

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
#include <regex>
#include <thread>

#include "base/files.hpp"
#include "relay/tunnel_sign.hpp"
#include "tests/support/child_process.hpp"
#include "tests/tunnel/tunnel_fixture.hpp"
#include "tunnel/config/identity.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const std::string kRelay = ONDARA_BUILD_DIR "/relay/od-relay";
const std::string kTunnel = ONDARA_BUILD_DIR "/tunnel/service/od-tunnel";
const std::string kVnid = "123456789";

uint8_t pattern(uint64_t i) { return uint8_t((i * 131 + (i >> 16)) & 0xff); }

bool poll_until(const std::function<bool()>& f, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::vector<std::string> environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

struct Ran {
  int code = -1;
  std::string out, err;
};

Ran run(std::vector<std::string> argv, const fs::path& scratch) {
  const fs::path o = scratch / "cmd.out", e = scratch / "cmd.err";
  pid_t pid = testsupport::exec_child(argv, environment(), o.string(), e.string());
  Ran r;
  int status = 0;
  if (!poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 120s)) {
    testsupport::end_child(pid);
    r.err = "timed out";
    return r;
  }
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = base::read_file(o).value_or("");
  r.err = base::read_file(e).value_or("");
  return r;
}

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

// od-relay with the gateway; its stderr names the gateway's port and pin and the exposed ports.
struct GatewayRelay {
  fs::path data, out, err;
  pid_t pid = -1;
  int api_port = 0, gw_port = 0;
  std::string pin;
  std::vector<int> exposed;

  GatewayRelay(const fs::path& dir, const std::vector<std::string>& exposes) : data(dir / "relay"), out(dir / "relay.out"), err(dir / "relay.err") {
    fs::create_directories(data);
    std::vector<std::string> argv = {kRelay, "--listen", "127.0.0.1:0", "--data", data.string(), "--gateway", "127.0.0.1:0"};
    for (const auto& e : exposes) argv.insert(argv.end(), {"--tunnel-expose", e});
    pid = testsupport::exec_child(argv, environment(), out.string(), err.string());
    const bool up = poll_until([&] {
      std::string o = base::read_file(out).value_or(""), e = base::read_file(err).value_or("");
      std::smatch m;
      if (!std::regex_search(o, m, std::regex("listening on wss://127\\.0\\.0\\.1:([0-9]+)/"))) return false;
      api_port = std::stoi(m[1]);
      if (!std::regex_search(e, m, std::regex("tunnel gateway on 127\\.0\\.0\\.1:([0-9]+), key pin (sha256:[0-9a-f]{64})")))
        return false;
      gw_port = std::stoi(m[1]);
      pin = m[2];
      exposed.clear();
      const std::regex expose_line("tunnel expose 127\\.0\\.0\\.1:([0-9]+) ->");
      for (std::sregex_iterator it(e.begin(), e.end(), expose_line), end; it != end; ++it)
        exposed.push_back(std::stoi((*it)[1]));
      return exposed.size() == exposes.size();
    }, 20s);
    if (!up)
      throw std::runtime_error("od-relay with gateway did not start: " + base::read_file(out).value_or("") +
                               base::read_file(err).value_or(""));
  }
  ~GatewayRelay() { testsupport::end_child(pid, 5s); }
};

// `od-tunnel run` with a pipe on its standard input.
struct TunnelRun {
  pid_t pid = -1;
  int in = -1;
  explicit TunnelRun(const fs::path& scratch) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const std::string o = (scratch / "run.out").string(), e = (scratch / "run.err").string();
    const pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
      testsupport::die_with_parent(parent);
      dup2(fds[0], 0);
      int fo = ::open(o.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), fe = ::open(e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fo, 1);
      dup2(fe, 2);
      close(fds[0]);
      close(fds[1]);
      execl(kTunnel.c_str(), kTunnel.c_str(), "run", nullptr);
      _exit(127);
    }
    setpgid(pid, pid);
    close(fds[0]);
    in = fds[1];
  }
  // Says one line; the exit code, or -1 when it did not end in time.
  int finish() {
    (void)!write(in, "\n", 1);
    int status = 0;
    if (!poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30s)) return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  }
  ~TunnelRun() {
    if (in >= 0) close(in);
    testsupport::end_child(pid);
  }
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

struct TunnelE2e : ::testing::Test {
  tunneltest::TunnelFolders f;
  LocalServices local;
  std::unique_ptr<GatewayRelay> relay;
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
  Ran op(std::vector<std::string> args) {
    std::vector<std::string> a = {kRelay, "tunnel"};
    a.insert(a.end(), args.begin(), args.end());
    a.insert(a.end(), {"--data", relay->data.string()});
    return run(a, f.root.path);
  }
  Ran tunnel(std::vector<std::string> args) {
    std::vector<std::string> a = {kTunnel};
    a.insert(a.end(), args.begin(), args.end());
    return run(a, f.root.path);
  }
  void wake() { ASSERT_TRUE(base::write_file_atomic(f.data / "wake.flag", "1")); }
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
  relay = std::make_unique<GatewayRelay>(
      f.root.path, std::vector<std::string>{"127.0.0.1:0=" + kVnid + ":1", "127.0.0.1:0=" + kVnid + ":2",
                                            "127.0.0.1:0=" + kVnid + ":3"});
  auto signer = relay::Signer::load_or_create(relay->data);
  ASSERT_TRUE(signer);
  setenv("VN_ORG_TICKET_KEY", signer->public_hex().c_str(), 1);
  setenv("OD_TUNNEL_RELAY", ("wss://127.0.0.1:" + std::to_string(relay->api_port) + "/vn/ws").c_str(), 1);
  setenv("SSL_CERT_FILE", (relay->data / "tls-cert.pem").c_str(), 1);
  ASSERT_TRUE(base::write_file_atomic(f.ondara / "state.json", "{\"id\":\"" + kVnid + "\"}"));
  const std::string gw = "127.0.0.1:" + std::to_string(relay->gw_port);
  ASSERT_TRUE(base::write_file_atomic(f.data / "config.json",
                                      "{\"gateways\":[\"" + gw + "\"],\"gateway_pins\":[\"" + relay->pin + "\"]}"));
  const std::string p1 = std::to_string(local.port(local.http)), p2 = std::to_string(local.port(local.half)),
                    p3 = std::to_string(local.port(local.hold));

  Ran tok = op({"enrol-token", "--device", kVnid, "--org", "7"});
  ASSERT_EQ(tok.code, 0) << tok.err;
  Ran en = tunnel({"enrol", std::string(base::trim(tok.out)), "--port", "1=" + p1, "--port", "2=" + p2, "--port", "3=" + p3});
  ASSERT_EQ(en.code, 0) << en.out << en.err;
  ASSERT_EQ(op({"enable", "--device", kVnid}).code, 0);
  ASSERT_EQ(op({"ports", "--device", kVnid, "1=" + p1, "2=" + p2, "3=" + p3}).code, 0);

  TunnelRun agent(f.root.path);
  ASSERT_TRUE(audit_has("\"event\":\"gateway_up\"")) << audit_text() << base::read_file(f.root.path / "run.err").value_or("");
  const std::string a = audit_text();
  EXPECT_NE(a.find("{\"detail\":{\"allow_list\":null,\"builtin_pins\":0,\"gateway_pins\":1,\"gateways\":[\"" + gw +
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
