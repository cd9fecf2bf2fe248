/*
 * Finds the local and the public IPv4 address and judges the NAT from them. stun_query sends one
 * Binding request on the caller's socket and waits for the matching answer until a deadline.
 * nat_report asks the configured servers one after another on a single socket, so differing
 * answers show a mapping that depends on the target. run_nat_report drives that coroutine on a
 * private io_context for callers without one. The server list and the local address override are
 * process-wide, each behind its own mutex.
 */
#include "net/stun_query_impl.hpp"

#include <openssl/rand.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <mutex>
#include <set>


namespace p2p {
namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using udp = asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

std::mutex g_servers_mu;
// Empty means that the built-in list applies.
std::vector<std::string> g_servers;

// Relay host of the built-in relay URL; the public servers are well-known STUN services.
const std::vector<std::string> kBuiltInServers{"relay.ondara.app:3478", "stun.l.google.com:19302",
                                               "stun1.l.google.com:19302", "stun.cloudflare.com:3478"};

// A public resolver address: connecting a UDP socket to it sends nothing but picks the route.
const char* kRouteProbe = "9.9.9.9";

TransactionId fresh_id() {
  TransactionId id{};
  if (RAND_bytes(id.data(), int(id.size())) != 1) {
    for (auto& b : id) b = uint8_t(std::rand());
  }
  return id;
}

bool split_host_port(const std::string& entry, std::string& host, std::string& port) {
  // Splits at the last colon, so a bracketed IPv6 host works: "[::1]:3478" gives "::1" and "3478".
  // An empty host or port is refused; whether the port makes sense is left to the resolver.
  auto colon = entry.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == entry.size()) return false;
  host = entry.substr(0, colon);
  port = entry.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return true;
}

}  // namespace

// Returns a copy made under the lock, so a caller can walk it while another thread replaces the
// list.
std::vector<std::string> stun_servers() {
  std::lock_guard lk(g_servers_mu);
  return g_servers.empty() ? kBuiltInServers : g_servers;
}

void set_stun_servers(std::vector<std::string> servers) {
  std::lock_guard lk(g_servers_mu);
  g_servers = std::move(servers);
}

static std::mutex g_local_mu;
static std::optional<std::string> g_local_override;

void set_local_ip_override(std::optional<std::string> ip) {
  std::lock_guard lk(g_local_mu);
  g_local_override = std::move(ip);
}

bool local_ip_overridden() {
  std::lock_guard lk(g_local_mu);
  return g_local_override.has_value();
}

std::optional<std::string> local_ip() {
  {
    // The lock covers only the look at the override; the probe below runs without it. The override
    // is returned as it was set, unchecked.
    std::lock_guard lk(g_local_mu);
    if (g_local_override) return g_local_override;
  }
  asio::io_context io;
  udp::socket s(io);
  boost::system::error_code ec;
  s.open(udp::v4(), ec);
  if (!ec) s.bind(udp::endpoint(udp::v4(), 0), ec);
  // Fails when there is no route, which ends in "no address".
  if (!ec) s.connect(udp::endpoint(asio::ip::make_address_v4(kRouteProbe), 53), ec);
  if (ec) return std::nullopt;
  // The socket was bound to the wildcard address; only the connect makes the system fill in the
  // address that belongs to the route.
  auto local = s.local_endpoint(ec);
  if (ec) return std::nullopt;
  return local.address().to_string();
}

// The socket is held by reference and must outlive the coroutine. `wait` limits only the time for
// the answer; resolving and sending are not counted.
awaitable<Result<Ipv4Address>> stun_query(udp::socket& socket, std::string server, std::chrono::milliseconds wait) {
  auto ex = co_await asio::this_coro::executor;
  std::string host, port;
  if (!split_host_port(server, host, port)) co_return base::fail("no IPv4 for " + server);

  udp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(use_awaitable));
  // A name that does not resolve gives no IPv4 address either, which the NAT report names as such.
  if (rec == asio::error::host_not_found || rec == asio::error::host_not_found_try_again || rec == asio::error::no_data)
    co_return base::fail("no IPv4 for " + server);
  if (rec) co_return base::fail(rec.message());
  std::optional<udp::endpoint> target;
  // Only the first IPv4 result is asked; the others are not tried if it stays silent.
  for (auto& r : results)
    if (r.endpoint().address().is_v4()) {
      target = r.endpoint();
      break;
    }
  if (!target) co_return base::fail("no IPv4 for " + server);

  TransactionId id = fresh_id();
  auto request = stun_binding_request(id);
  auto [sec, sent] = co_await socket.async_send_to(asio::buffer(request), *target, asio::as_tuple(use_awaitable));
  (void)sent;
  if (sec) co_return base::fail(sec.message());

  // Fixed once, before the loop, so that foreign datagrams cannot prolong the wait.
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::array<uint8_t, 1024> buf{};
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return base::fail("keine Antwort");
    // Made anew in each round with the time that is left: after a stray datagram at 500 of 1200 ms
    // it runs for 700.
    asio::steady_timer timer(ex, deadline - now);
    udp::endpoint from;
    // Whichever ends first cancels the other. as_tuple turns errors into plain results, so a
    // failed receive also ends the race instead of being waited out. Index 0 is the receive, 1 the
    // timer.
    auto got = co_await (socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(use_awaitable)));
    if (got.index() == 1) co_return base::fail(boost::system::error_code(asio::error::timed_out).message());
    auto [ec, n] = std::get<0>(got);
    if (ec) co_return base::fail(ec.message());
    std::span<const uint8_t> answer(buf.data(), n);
    // On a shared socket this also drops a late answer to an earlier query, whose transaction id
    // differs.
    if (from != *target || !stun_answer_matches(answer, id)) continue;  // not ours: keep waiting
    if (auto addr = stun_mapped_address(answer)) co_return *addr;
    co_return base::fail("no address in the STUN reply");
  }
}

awaitable<std::string> nat_report(std::chrono::milliseconds wait) {
  auto ex = co_await asio::this_coro::executor;
  std::string out;
  auto ip = local_ip();
  out += "lokale Adresse: " + (ip ? *ip : std::string("unbekannt")) + "\n";

  // One socket for all queries keeps the local port the same; with a new port for each, differing
  // external addresses would say nothing about the NAT.
  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) {
    out += "kein UDP-Socket: " + ec.message() + "\n";
    co_return out;
  }
  auto local = socket.local_endpoint(ec);
  out += "UDP-Port: " + std::to_string(ec ? 0 : local.port()) + "\n";

  auto servers = stun_servers();
  bool any = false;
  for (const auto& server : servers) {
    auto start = std::chrono::steady_clock::now();
    auto r = co_await stun_query(socket, server, wait);
    std::string name = server;
    // Pads short names so that the arrows line up; longer ones are kept whole.
    if (name.size() < 28) name.resize(28, ' ');
    if (r) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      out += name + " -> oeffentlich " + r->text() + " (" + std::to_string(ms.count()) + " ms)\n";
      any = true;
    } else {
      out += name + " -> " + r.error().text() + "\n";
    }
  }
  // Without a single answer the second round is skipped, which would only wait for the same
  // servers again.
  if (!any) {
    out += "no STUN reachable - direct path cannot be determined\n";
    co_return out;
  }

  std::vector<std::string> distinct;
  for (const auto& server : servers) {
    auto r = co_await stun_query(socket, server, wait);
    // Compares address and port together: the same address seen with ports 4000 and 4001 counts as
    // two entries and leads to the symmetric verdict. Servers that fail in this round are left
    // out.
    if (r && std::find(distinct.begin(), distinct.end(), r->text()) == distinct.end()) distinct.push_back(r->text());
  }
  if (distinct.size() == 1) {
    out += "NAT behavior: same external address for all targets - hole punching possible\n";
  } else {
    std::string list;
    for (size_t i = 0; i < distinct.size(); ++i) list += (i ? ", " : "") + distinct[i];
    out += "NAT behavior: symmetric ([" + list + "]) - direct path unlikely, relay stays\n";
  }
  co_return out;
}

std::string run_nat_report(std::chrono::milliseconds wait) {
  asio::io_context io;
  std::string report;
  asio::co_spawn(io, nat_report(wait), [&](std::exception_ptr e, std::string r) {
    // An exception from the coroutine becomes a fixed text instead of reaching the caller.
    report = e ? std::string("p2p test failed\n") : std::move(r);
  });
  // Blocks the calling thread until the coroutine is done, so the references captured above stay
  // valid.
  io.run();
  return report;
}

}  // namespace p2p
