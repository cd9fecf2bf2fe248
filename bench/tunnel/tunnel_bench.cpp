// Throughput and round trip through the tunnel as it runs: a TCP client at an
// exposed listener of od-relay's gateway, the gateway's yamux session over TLS 1.3
// to `od-tunnel run`, its splice to a local sink and echo. Against direct loopback
// TCP and one TLS 1.3 loopback connection with the same settings. Compare
// tunnel/bulk with tls/bulk (target: at least half) and tcp/bulk; the rtt rows
// report p99 in microseconds; tunnel/bulk8 should reach tunnel/bulk.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/read.hpp>
#include <future>
#include <thread>

#include "tests/tunnel/test_gateway.hpp"
#include "tests/tunnel/tunnel_processes.hpp"
#include "tunnel/service/service_host.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

// Runs bulk transfers and small echo round trips over direct TCP, one TLS connection and the
// tunnel, all ending at the same kind of local sink or echo. World owns the servers, the relay and
// tunnel processes and the one thread that drives the io_context; it is built once and shared by
// the benchmarks. The benchmark thread only starts coroutines on that context and blocks on
// futures until they finish. A bulk transfer ends when the sink's one-byte answer arrives, so the
// time covers delivery and not just the local writes.
constexpr std::size_t kBulk = 256u << 20;
// Size of each write and of the read buffers; kBulk divides evenly into 4096 of these.
constexpr std::size_t kChunk = 64 * 1024;

// Reads to the end, then answers one byte: the sender knows everything arrived.
template <class S>
awaitable<void> sink(S& s) {
  // Errors come back as values through as_tuple, so the end of the stream simply leaves the loop.
  // Over TCP the sender closes only its sending side, which leaves the way back open for the
  // answer.
  std::vector<uint8_t> buf(kChunk);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    if (ec) break;
  }
  co_await asio::async_write(s, asio::buffer("k", 1), asio::as_tuple(use_awaitable));
}
template <class S>
awaitable<void> echo(S& s) {
  std::vector<uint8_t> buf(kChunk);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    if (ec) break;
    co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(use_awaitable));
  }
}

struct World {
  asio::io_context ioc;
  // Keeps ioc.run() from returning while no handler is pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{ioc.get_executor()};
  std::thread runner;
  // Port 0 lets the kernel pick a free port; the real one is read back with local_endpoint().
  tcp::acceptor sink_acc{ioc, {asio::ip::make_address("127.0.0.1"), 0}};
  tcp::acceptor echo_acc{ioc, {asio::ip::make_address("127.0.0.1"), 0}};
  tcp::acceptor tls_acc{ioc, {asio::ip::make_address("127.0.0.1"), 0}};  // TLS in front of the sink/echo
  pin::Identity device = tunneltest::make_identity();
  tunneltest::TestGateway gw{ioc};  // only its TLS server settings serve here
  // Built from device and gw, so it must stay declared after both. It accepts the gateway identity
  // by its fingerprint.
  tls::ClientConfig client = *tls::client_config(device, {gw.id.fingerprint()});
  tunneltest::TunnelFolders f;
  std::unique_ptr<tunneltest::GatewayRelay> relay;
  std::unique_ptr<tunneltest::TunnelRun> agent;
  tcp::endpoint tunnel_sink, tunnel_echo;

  World() {
    asio::co_spawn(ioc, serve_plain(sink_acc, true), asio::detached);
    asio::co_spawn(ioc, serve_plain(echo_acc, false), asio::detached);
    asio::co_spawn(ioc, serve_tls(), asio::detached);
    // This one thread runs the accept loops and the client coroutines alike, so nothing on it may
    // block.
    runner = std::thread([this] { ioc.run(); });
    const std::string sp = std::to_string(sink_acc.local_endpoint().port()),
                      ep = std::to_string(echo_acc.local_endpoint().port()), vnid = tunneltest::kVnid;
    if (auto st = service::ensure_account(); !st) throw std::runtime_error(st.error().text());
    // Two listeners on kernel-chosen ports, for services 1 and 2 of the device. Their order fixes
    // the use of exposed[0] as sink and exposed[1] as echo below, and the numbers must match the
    // port pairs given to enrol and ports.
    relay = std::make_unique<tunneltest::GatewayRelay>(
        f.root.path, std::vector<std::string>{"127.0.0.1:0=" + vnid + ":1", "127.0.0.1:0=" + vnid + ":2"});
    tunneltest::point_at(*relay, f);
    // Runs one operator command and returns its trimmed output; a non-zero exit code becomes an
    // exception carrying the command's error text.
    auto op = [&](std::vector<std::string> a) {
      auto r = tunneltest::operator_cmd(*relay, std::move(a), f.root.path);
      if (r.code != 0) throw std::runtime_error("od-relay tunnel: " + r.err);
      return std::string(base::trim(r.out));
    };
    const std::string token = op({"enrol-token", "--device", vnid, "--org", "7"});
    // No service is installed here: enrolled but not activated (3); `run` carries the tunnel.
    auto en = tunneltest::run({tunneltest::kTunnel, "enrol", token, "--port", "1=" + sp, "--port", "2=" + ep}, f.root.path);
    if (en.code != 0 && en.code != 3) throw std::runtime_error("od-tunnel enrol: " + en.out + en.err);
    op({"enable", "--device", vnid});
    op({"ports", "--device", vnid, "1=" + sp, "2=" + ep});
    agent = std::make_unique<tunneltest::TunnelRun>(f.root.path);
    // The ports take effect asynchronously, so wait for the event in the audit log before any
    // client connects. A log that cannot be read yet counts as empty and is polled again.
    const bool up = tunneltest::poll_until([&] {
      return base::read_file(f.data / "audit.log").value_or("").find("\"event\":\"ports_applied\"") != std::string::npos;
    });
    if (!up) throw std::runtime_error("the tunnel did not come up: " + base::read_file(f.data / "audit.log").value_or(""));
    tunnel_sink = {asio::ip::make_address("127.0.0.1"), uint16_t(relay->exposed[0])};
    tunnel_echo = {asio::ip::make_address("127.0.0.1"), uint16_t(relay->exposed[1])};
  }
  // The tunnel and relay go first, while the loop still runs. The accept loops do not end by
  // themselves, so stop() is what lets run() return and join() finish.
  ~World() {
    agent.reset();
    relay.reset();
    work.reset();
    ioc.stop();
    runner.join();
  }

  // Runs a coroutine on the loop's thread and blocks the caller for its result, rethrowing its
  // exception. Calling it from that thread would deadlock. The handler takes a value, so callers
  // without a result return a dummy int.
  template <class T>
  T run(awaitable<T> a) {
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(ioc, std::move(a), [&](std::exception_ptr e, T v) {
      if (e) p.set_exception(e);
      else p.set_value(std::move(v));
    });
    return f.get();
  }

  awaitable<void> serve_plain(tcp::acceptor& acc, bool is_sink) {
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(asio::as_tuple(use_awaitable));
      if (ec) co_return;
      // The lambda itself is passed, not the coroutine it returns, so co_spawn keeps it and the
      // socket it owns alive. Each connection gets its own coroutine, which lets the eight-stream
      // run overlap.
      asio::co_spawn(ioc, [is_sink, s = std::move(s)]() mutable -> awaitable<void> {
        if (is_sink) co_await sink(s);
        else co_await echo(s);
      }, asio::detached);
    }
  }
  // The first byte picks sink (1) or echo (2).
  awaitable<void> serve_tls() {
    for (;;) {
      auto [ec, s] = co_await tls_acc.async_accept(asio::as_tuple(use_awaitable));
      if (ec) co_return;
      asio::co_spawn(ioc, [this, s = std::move(s)]() mutable -> awaitable<void> {
        s.set_option(tcp::no_delay(true));
        agent::TlsStream t(std::move(s), gw.ctx);
        auto [hec] = co_await t.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(use_awaitable));
        if (hec) co_return;
        uint8_t kind = 0;
        auto [rec, n] = co_await asio::async_read(t, asio::buffer(&kind, 1), asio::as_tuple(use_awaitable));
        if (rec) co_return;
        if (kind == 2) co_await echo(t);
        if (kind != 1) co_return;
        // TLS has no half-close here: the sink is told the byte count first.
        uint64_t left = 0;
        // The count travels in host byte order, which works because both ends live in this
        // process.
        co_await asio::async_read(t, asio::buffer(&left, sizeof left), asio::as_tuple(use_awaitable));
        std::vector<uint8_t> buf(kChunk);
        while (left > 0) {
          // Never asks for more than is left, so the loop ends exactly at the announced count.
          auto [e, got] = co_await t.async_read_some(asio::buffer(buf.data(), std::min<uint64_t>(left, kChunk)), asio::as_tuple(use_awaitable));
          if (e) co_return;
          left -= got;
        }
        co_await asio::async_write(t, asio::buffer("k", 1), asio::as_tuple(use_awaitable));
      }, asio::detached);
    }
  }
};

// Built on the first call, which the benchmarks make before their timed loop, so the setup is not
// measured.
World& world() {
  static World w;
  return w;
}

// One transfer of `bytes` and the sink's answer, over any stream that can write, end and read.
template <class Write, class End, class Read>
awaitable<void> transfer(std::size_t bytes, Write write, End end, Read read) {
  std::vector<uint8_t> chunk(kChunk, 0x5a);
  // The last chunk is cut to what remains: 100000 bytes go out as 65536 and then 34464.
  for (std::size_t sent = 0; sent < bytes; sent += kChunk) co_await write(base::ByteView(chunk.data(), std::min(kChunk, bytes - sent)));
  // Must come before the read: a plain sink answers only once it sees the end of the stream.
  end();
  uint8_t k;
  co_await read(std::span<uint8_t>(&k, 1));
}

// Bulk over plain TCP to `at`: the sink answers once it has read everything.
awaitable<void> tcp_bulk(World& w, tcp::endpoint at, std::size_t bytes) {
  tcp::socket s(w.ioc);
  co_await s.async_connect(at, use_awaitable);
  co_await transfer(
      bytes, [&](base::ByteView b) -> awaitable<void> { co_await asio::async_write(s, asio::buffer(b.data(), b.size()), use_awaitable); },
      [&] { s.shutdown(tcp::socket::shutdown_send); },
      [&](std::span<uint8_t> out) -> awaitable<void> { co_await asio::async_read(s, asio::buffer(out.data(), out.size()), use_awaitable); });
}

// Mode 0 is direct TCP, 1 is TLS, 2 is one stream through the tunnel and 3 is eight. Connecting,
// and for TLS the handshake, falls inside the timed part.
void BM_Bulk(benchmark::State& st, int mode) {
  World& w = world();
  for (auto _ : st) {
    if (mode == 0) {
      w.run([&]() -> awaitable<int> {
        co_await tcp_bulk(w, w.sink_acc.local_endpoint(), kBulk);
        co_return 0;
      }());
    } else if (mode == 1) {
      w.run([&]() -> awaitable<int> {
        // The asio context frees its SSL_CTX when destroyed, so take an extra reference first to
        // keep the one in w.client alive.
        asio::ssl::context ctx((SSL_CTX_up_ref(w.client.native()), w.client.native()));
        agent::TlsStream t(w.ioc, ctx);
        (void)w.client.prepare(t.native_handle());
        co_await t.next_layer().async_connect(w.tls_acc.local_endpoint(), use_awaitable);
        t.next_layer().set_option(tcp::no_delay(true));
        co_await t.async_handshake(asio::ssl::stream_base::client, use_awaitable);
        const uint64_t n = kBulk;
        co_await asio::async_write(t, asio::buffer("\x01", 1), use_awaitable);
        co_await asio::async_write(t, asio::buffer(&n, sizeof n), use_awaitable);
        // The end step is empty because the sink already knows the byte count.
        co_await transfer(
            kBulk, [&](base::ByteView b) -> awaitable<void> { co_await asio::async_write(t, asio::buffer(b.data(), b.size()), use_awaitable); },
            [] {},
            [&](std::span<uint8_t> out) -> awaitable<void> { co_await asio::async_read(t, asio::buffer(out.data(), out.size()), use_awaitable); });
        co_return 0;
      }());
    } else {
      const int streams = mode == 2 ? 1 : 8;
      std::vector<std::future<void>> done;
      for (int i = 0; i < streams; ++i) {
        // The completion handler shares ownership, so the promise outlives this loop pass.
        auto p = std::make_shared<std::promise<void>>();
        done.push_back(p->get_future());
        // Eight streams carry 32 MiB each, so the total stays at kBulk and the byte count below
        // holds for every mode.
        asio::co_spawn(w.ioc, tcp_bulk(w, w.tunnel_sink, kBulk / streams), [p](std::exception_ptr e) {
          if (e) p->set_exception(e);
          else p->set_value();
        });
      }
      for (auto& d : done) d.get();
    }
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kBulk));
}

void BM_Rtt(benchmark::State& st, int mode) {
  World& w = world();
  std::vector<double> us;
  for (auto _ : st) {
    us.clear();
    w.run([&]() -> awaitable<int> {
      uint8_t msg[64] = {}, back[64];
      tcp::socket s(w.ioc);
      co_await s.async_connect(mode == 0 ? w.echo_acc.local_endpoint() : w.tunnel_echo, use_awaitable);
      // Without this, small writes could be held back to be merged, and the delay would show up in
      // the samples.
      s.set_option(tcp::no_delay(true));
      for (int i = 0; i < 2000; ++i) {
        const auto t0 = Clock::now();
        co_await asio::async_write(s, asio::buffer(msg), use_awaitable);
        co_await asio::async_read(s, asio::buffer(back), use_awaitable);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      co_return 0;
    }());
  }
  std::sort(us.begin(), us.end());
  st.counters["p50_us"] = us[us.size() / 2];
  // With 2000 sorted samples this is index 1980, leaving 19 slower ones above it.
  st.counters["p99_us"] = us[us.size() * 99 / 100];
}

// Wall time is used because the work happens on other threads and processes while the benchmark
// thread sleeps.
BENCHMARK_CAPTURE(BM_Bulk, tcp, 0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bulk, tls, 1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bulk, tunnel, 2)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_Bulk, tunnel_bulk8, 3)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_Rtt, tcp, 0)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_Rtt, tunnel, 1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
