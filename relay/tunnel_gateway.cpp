/*
 * Runs the gateway that devices dial into and that carries outside TCP connections to ports on
 * those devices. TunnelGateway::start opens the store, loads or makes the key, binds the listeners
 * and then starts one thread for the io_context. agent_session turns an accepted device connection
 * into an entry in the sessions map, which carry looks up for each exposed connection. pings and
 * port_updates run beside a session until it ends or is replaced. The coroutines share that one
 * thread, so the map and the handshake count need no lock.
 */
#include "relay/tunnel_gateway.hpp"

#include <openssl/rand.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <charconv>
#include <cstdio>
#include <map>
#include <thread>

#include "base/bytes.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "relay/tunnel_store.hpp"
#include "tunnel/proto/connect_asio.hpp"
#include "tunnel/proto/splice_asio.hpp"
#include "tunnel/proto/stream_request.hpp"

namespace relay {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Conn = agent::TlsConn;
using namespace std::chrono_literals;

constexpr auto kHandshakeLimit = 10s;  // TLS, and again the hello
constexpr auto kPingEvery = 10s;
constexpr auto kReplyLimit = 10s;      // a request's one-byte reply, a ping's answer
constexpr auto kPortsPoll = 1s;        // how soon an operator's new list goes out
constexpr int kMaxHandshaking = 64;    // connections before their session at once

// The whole text must be a number that fits T: for uint16_t, "80x", "70000" and an empty string
// all fail.
template <class T>
bool parse_num(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Splits at the last colon, so "[::1]:443" gives port 443 and host "[::1]", whose brackets are
// then dropped. Names are not resolved: make_address reads only numeric addresses, which is why
// localhost is replaced by hand. Port 0 passes, and the system then picks a free port on bind.
Result<tcp::endpoint> parse_hostport(std::string_view v, const std::string& what) {
  auto colon = v.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return base::fail(what + " wants HOST:PORT, got " + std::string(v));
  std::string host(v.substr(0, colon));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  uint16_t port = 0;
  if (!parse_num(v.substr(colon + 1), port)) return base::fail(what + ": bad port in " + std::string(v));
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return base::fail(what + ": not an IP address: " + host);
  return tcp::endpoint(addr, port);
}

std::string show(const tcp::endpoint& ep) {
  const std::string h = ep.address().to_string();
  return (ep.address().is_v6() ? "[" + h + "]" : h) + ":" + std::to_string(ep.port());
}

// The port pairs of a signed allow-list document; anything that does not read as one gives none.
std::vector<ports::PortEntry> offered_ports(const std::string& document) {
  std::vector<ports::PortEntry> out;
  // In "a.bc.d" the dots are at 1 and 4, so the payload is the 2 characters from 2. A text with a
  // single dot has first == second and is turned away before the subtraction below could wrap.
  const auto first = document.find('.'), second = document.rfind('.');
  if (first == std::string::npos || second == first) return out;
  auto payload = base::base64url_decode(std::string_view(document).substr(first + 1, second - first - 1));
  if (!payload) return out;
  auto j = nlohmann::json::parse(payload->begin(), payload->end(), nullptr, false);
  if (!j.is_object() || !j.contains("targets") || !j["targets"].is_array()) return out;
  for (const auto& t : j["targets"]) {
    if (!t.is_object() || !t.contains("port_id") || !t.contains("port") || !t["port_id"].is_number_unsigned() ||
        !t["port"].is_number_unsigned())
      return {};
    const auto id = t["port_id"].get<uint64_t>(), port = t["port"].get<uint64_t>();
    // Checked before the casts, where 65536 would turn into 0. One bad entry empties the whole
    // list instead of being skipped.
    if (id > 65535 || port > 65535) return {};
    out.push_back({uint16_t(id), uint16_t(port)});
  }
  if (out.size() > ports::kMaxEntries || !ports::validate(out)) return {};
  return out;
}

// The key is made once and read back on later starts, so the pin derived from it stays the same.
// Only the key file is limited to its owner; the certificate holds no secret.
Result<pin::Identity> gateway_identity(const std::filesystem::path& dir) {
  const auto key = dir / "tunnel-gateway.key", crt = dir / "tunnel-gateway.crt";
  std::error_code ec;
  if (!std::filesystem::exists(key, ec)) {
    auto g = pin::Identity::generate("od-gateway");
    if (!g) return std::unexpected(g.error());
    base::WriteOptions secret;
    secret.mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    if (auto st = base::write_file_atomic(key, g->key_pem, secret); !st) return std::unexpected(st.error());
    if (auto st = base::write_file_atomic(crt, g->cert_pem); !st) return std::unexpected(st.error());
    return g->identity;
  }
  auto k = base::read_file(key);
  if (!k) return std::unexpected(k.error());
  auto c = base::read_file(crt);
  if (!c) return std::unexpected(c.error());
  auto id = pin::Identity::from_pem(*c, *k);
  if (!id) return std::unexpected(std::move(id.error()).with_context(crt.string()));
  return id;
}

struct Session {
  std::string vnid;
  std::string key_pin;
  std::shared_ptr<Conn> conn;
  int64_t iat = 0;  // of the list the device has
};

// Reads exactly out.size() bytes from a stream, within `limit`.
awaitable<bool> read_exact(std::shared_ptr<Conn> c, uint32_t id, std::span<uint8_t> out, std::chrono::seconds limit) {
  // The flag lives on the heap because the timer's handler can run after this coroutine has
  // finished.
  auto timed_out = std::make_shared<bool>(false);
  auto timer = std::make_shared<asio::steady_timer>(c->transport().get_executor(), limit);
  timer->async_wait([c, id, timed_out](boost::system::error_code ec) {
    if (ec) return;
    *timed_out = true;
    c->release(id);  // the pending read fails
  });
  std::size_t have = 0;
  while (have < out.size()) {
    auto n = co_await c->read_some(id, out.subspan(have));
    if (!n || *n == 0 || *timed_out) break;
    have += *n;
  }
  timer->cancel();
  co_return have == out.size() && !*timed_out;
}

}  // namespace

struct TunnelGateway::Impl {
  asio::io_context ioc{1};
  std::unique_ptr<TunnelStore> store;
  pin::Identity id;
  tls::ServerConfig cfg;
  std::optional<asio::ssl::context> ctx;
  std::optional<tcp::acceptor> acc;
  std::vector<std::pair<TunnelExpose, std::unique_ptr<tcp::acceptor>>> exposes;
  std::map<std::string, std::shared_ptr<Session>> sessions;
  int handshaking = 0;
  std::thread th;

  awaitable<void> accept_agents() {
    for (;;) {
      auto [ec, sock] = co_await acc->async_accept(asio::as_tuple(use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      if (handshaking >= kMaxHandshaking) continue;  // dropped: too many at once
      asio::co_spawn(ioc, agent_session(std::move(sock)), asio::detached);
    }
  }

  // nullopt stands only for a failed read of the store. A device without a list gets an empty one
  // with iat 0, so its first real list later counts as a change.
  std::optional<std::pair<std::vector<ports::PortEntry>, int64_t>> list_of(const std::string& vnid) {
    auto a = store->allow(vnid);
    if (!a) return std::nullopt;
    if (!*a) return std::pair{std::vector<ports::PortEntry>{}, int64_t{0}};
    return std::pair{offered_ports((*a)->document), (*a)->iat};
  }

  // Takes a connection from raw socket to running session. An early co_return drops the
  // connection, and nothing enters the sessions map before the answer has been written.
  awaitable<void> agent_session(tcp::socket sock) {
    ++handshaking;
    struct Count {
      int& n;
      ~Count() { --n; }
    } count{handshaking};
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    agent::TlsStream tls(std::move(sock), *ctx);
    std::string secret;
    // secret is filled during the handshake and needed only for the refusal record below; the
    // watch is taken off before secret is cleared or tls moves away.
    tls::watch_server_secret(tls.native_handle(), &secret);
    std::optional<TunnelDevice> dev;
    Result<handshake::Hello> hello = base::fail("");
    {
      // One 10-second deadline spans the handshake and the hello together, so a peer that stalls
      // in either cannot keep its place in the count. The block ends before tls is moved into the
      // session's connection.
      agent::detail::Deadline d(tls.next_layer(), kHandshakeLimit);
      auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(use_awaitable));
      if (hec || *d.fired) co_return;
      auto p = tls::peer_pin(tls.native_handle());
      if (p) {
        auto found = store->device_by_pin(pin::fp_to_string(*p));
        if (found && *found) dev = std::move(**found);
      }
      if (!dev) {
        tls::watch_server_secret(tls.native_handle(), nullptr);
        // Written to the layer under TLS because this is already a complete record; sending it
        // through tls would wrap it again.
        if (auto rec = tls::access_denied_record(tls.native_handle(), secret))
          co_await asio::async_write(tls.next_layer(), asio::buffer(*rec), asio::as_tuple(use_awaitable));
        co_return;
      }
      hello = co_await agent::detail::replay(tls, [](proto::Stream& s) { return handshake::read_hello(s); });
      if (*d.fired || !hello) co_return;
    }
    tls::watch_server_secret(tls.native_handle(), nullptr);
    secret.clear();
    uint8_t status = handshake::kAccepted;
    // Version 2 must lie in the device's range: 1..3 passes, 3..4 does not. The version is judged
    // first, so an unsupported device gets that status even when it is also disabled.
    if (hello->min_version > 2 || hello->max_version < 2) status = handshake::kVersionUnsupported;
    else if (!dev->tunnel_enabled) status = handshake::kDeviceDisabled;
    auto list = status == handshake::kAccepted ? list_of(dev->vnid) : std::nullopt;
    if (status == handshake::kAccepted && !list) co_return;  // the table cannot be read: try again later
    const auto a = handshake::encode_answer(status, 2);
    base::Bytes answer(a.begin(), a.end());
    if (list) {
      const auto l = ports::encode(list->first);
      answer.insert(answer.end(), l.begin(), l.end());
    }
    auto [wec, wn] = co_await asio::async_write(tls, asio::buffer(answer), asio::as_tuple(use_awaitable));
    if (wec || status != handshake::kAccepted) co_return;

    // The gateway is the TLS server but takes the client role in yamux, as the side that opens
    // streams. Status is accepted by now, so list is known to hold a value.
    auto s = std::make_shared<Session>(Session{dev->vnid, dev->key_pin,
                                               std::make_shared<Conn>(std::move(tls), yamux::Role::Client), list->second});
    if (auto old = sessions.find(s->vnid); old != sessions.end()) old->second->conn->abort();  // the newest wins
    sessions[s->vnid] = s;
    asio::co_spawn(ioc, s->conn->run(), [this, s](std::exception_ptr, Status) {
      // A replaced session finishes after the newer one took its place; comparing the pointers
      // keeps it from erasing that newer entry.
      if (auto it = sessions.find(s->vnid); it != sessions.end() && it->second == s) sessions.erase(it);
    });
    asio::co_spawn(ioc, pings(s), asio::detached);
    asio::co_spawn(ioc, port_updates(s), asio::detached);
  }

  // False once the session was replaced or erased, or its mux ended. The pointer comparison
  // matters: a device that reconnected has an entry under the same vnid, but the old session's
  // loops must stop.
  bool live(const Session& s) const {
    auto it = sessions.find(s.vnid);
    return it != sessions.end() && it->second.get() == &s && !s.conn->session().ended();
  }

  // The wait opens each round, so a continue is followed by a pause. The next ping starts only
  // after the last was answered or timed out; a missing answer does not itself end this loop.
  awaitable<void> pings(std::shared_ptr<Session> s) {
    asio::steady_timer t(ioc);
    for (;;) {
      t.expires_after(kPingEvery);
      co_await t.async_wait(asio::as_tuple(use_awaitable));
      if (!live(*s)) co_return;
      auto id = s->conn->open();
      if (!id) continue;
      mux::StreamRef<agent::TlsStream> ref(s->conn, *id);
      base::Bytes req{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      RAND_bytes(req.data() + 3, 8);
      if (!co_await s->conn->write_all(*id, req)) continue;
      std::array<uint8_t, 9> answer{};
      (void)co_await read_exact(s->conn, *id, answer, kReplyLimit);
    }
  }

  // Polls the store once a second, which is how changes made by another process reach a live
  // session. s->iat moves only when the device replied Done, so a list that failed to arrive is
  // sent again in a later round.
  awaitable<void> port_updates(std::shared_ptr<Session> s) {
    asio::steady_timer t(ioc);
    for (;;) {
      t.expires_after(kPortsPoll);
      co_await t.async_wait(asio::as_tuple(use_awaitable));
      if (!live(*s)) co_return;
      // A key the operator removed (or a tunnel switched off) loses its running session too.
      if (auto d = store->device(s->vnid); d && (!*d || (*d)->key_pin != s->key_pin || !(*d)->tunnel_enabled)) {
        s->conn->abort();
        co_return;
      }
      auto list = list_of(s->vnid);
      // Any difference counts, not just a higher iat: a list taken out of the store reads as iat 0
      // and goes out as an empty one.
      if (!list || list->second == s->iat) continue;
      auto id = s->conn->open();
      if (!id) continue;
      mux::StreamRef<agent::TlsStream> ref(s->conn, *id);
      base::Bytes req{3};
      const auto l = ports::encode(list->first);
      req.insert(req.end(), l.begin(), l.end());
      if (!co_await s->conn->write_all(*id, req)) continue;
      std::array<uint8_t, 1> reply{};
      if (co_await read_exact(s->conn, *id, reply, kReplyLimit) && reply[0] == stream::reply::Done) s->iat = list->second;
    }
  }

  awaitable<void> accept_exposed(TunnelExpose e, tcp::acceptor& a) {
    for (;;) {
      auto [ec, sock] = co_await a.async_accept(asio::as_tuple(use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      asio::co_spawn(ioc, carry(e, std::move(sock)), asio::detached);
    }
  }

  // One accepted connection through the device's session to its port.
  awaitable<void> carry(TunnelExpose e, tcp::socket sock) {
    auto it = sessions.find(e.device);
    if (it == sessions.end()) co_return;  // the device is not connected: the client sees the close
    // Holding its own reference keeps the session object alive for this connection even after a
    // newer one replaces it in the map.
    auto s = it->second;
    auto id = s->conn->open();
    if (!id) co_return;
    mux::StreamRef<agent::TlsStream> ref(s->conn, *id);
    // port_id goes high byte first: 1000 becomes 3, 232.
    const base::Bytes req{stream::kind::Open, uint8_t(e.port_id >> 8), uint8_t(e.port_id)};
    if (!co_await s->conn->write_all(*id, req)) co_return;
    std::array<uint8_t, 1> reply{};
    if (!co_await read_exact(s->conn, *id, reply, kReplyLimit) || reply[0] != stream::reply::Done) co_return;
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    (void)co_await stream::splice(s->conn, *id, sock);
  }
};

Result<TunnelExpose> parse_expose(std::string_view v) {
  const auto eq = v.find('=');
  const std::string bad = "--tunnel-expose wants LISTEN=DEVICE:PORT_ID, got " + std::string(v);
  if (eq == std::string_view::npos) return base::fail(bad);
  auto listen = parse_hostport(v.substr(0, eq), "--tunnel-expose");
  if (!listen) return std::unexpected(listen.error());
  const std::string_view target = v.substr(eq + 1);
  const auto colon = target.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return base::fail(bad);
  TunnelExpose e{std::string(v.substr(0, eq)), std::string(target.substr(0, colon)), 0};
  for (char c : e.device)
    if (c < '0' || c > '9') return base::fail("--tunnel-expose: device id must be digits, got " + e.device);
  if (!parse_num(target.substr(colon + 1), e.port_id) || e.port_id == 0)
    return base::fail("--tunnel-expose: port id must be 1..65535 in " + std::string(v));
  return e;
}

// Takes the gateway's own options out of argv and closes the gaps, so later parsing sees only the
// rest: {od-relay, --gateway, X, --data, D} leaves argc 3. out never passes i, so no unread
// argument is overwritten.
Result<GatewayOptions> take_gateway_options(int& argc, char** argv) {
  GatewayOptions o;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--gateway" || a == "--tunnel-expose") {
      if (i + 1 >= argc) return base::fail(std::string(a) + " needs a value");
      const std::string_view v = argv[++i];
      if (a == "--gateway") {
        if (auto ep = parse_hostport(v, "--gateway"); !ep) return std::unexpected(ep.error());
        o.listen = std::string(v);
      } else {
        auto e = parse_expose(v);
        if (!e) return std::unexpected(e.error());
        o.exposes.push_back(std::move(*e));
      }
      continue;
    }
    argv[out++] = argv[i];
  }
  argc = out;
  argv[argc] = nullptr;
  // Tested after the loop, so the two options may come in either order.
  if (!o.exposes.empty() && !o.listen) return base::fail("--tunnel-expose needs --gateway");
  return o;
}

TunnelGateway::TunnelGateway(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// stop() makes run() return and join() waits for that; only then may Impl go, as the thread holds
// a plain reference to it.
TunnelGateway::~TunnelGateway() {
  impl_->ioc.stop();
  if (impl_->th.joinable()) impl_->th.join();
}

// Makes the key when it is missing, so the pin can be read before the gateway first runs and
// matches the one it will then use.
Result<std::string> gateway_pin(const std::filesystem::path& data_dir) {
  auto id = gateway_identity(data_dir);
  if (!id) return std::unexpected(std::move(id.error()).with_context("tunnel gateway key"));
  return pin::fp_to_string(id->fingerprint());
}

// The steps that return an error come before the thread starts, so a failure just returns and impl
// cleans up by itself. One --tunnel-expose address that cannot be bound stops the whole start.
Result<std::unique_ptr<TunnelGateway>> TunnelGateway::start(const GatewayOptions& o, const std::filesystem::path& data_dir) {
  if (!o.listen) return base::fail("no --gateway address");
  auto impl = std::make_unique<Impl>();
  auto store = TunnelStore::open(data_dir / "relay.db");
  if (!store) return std::unexpected(store.error());
  impl->store = std::move(*store);
  auto id = gateway_identity(data_dir);
  if (!id) return std::unexpected(std::move(id.error()).with_context("tunnel gateway key"));
  impl->id = std::move(*id);
  auto cfg = tls::gateway_config(impl->id);
  if (!cfg) return std::unexpected(std::move(cfg.error()).with_context("tunnel gateway TLS"));
  impl->cfg = std::move(*cfg);
  // asio's context frees the SSL_CTX it is given, while cfg keeps its own pointer; the extra
  // reference stops it from being freed twice.
  SSL_CTX_up_ref(impl->cfg.native());
  impl->ctx.emplace(impl->cfg.native());

  auto listen = [&](const std::string& text, const std::string& what) -> Result<std::unique_ptr<tcp::acceptor>> {
    auto ep = parse_hostport(text, what);
    if (!ep) return std::unexpected(ep.error());
    auto a = std::make_unique<tcp::acceptor>(impl->ioc);
    boost::system::error_code ec;
    // The first failing step leaves ec set and skips the rest, so the message reports that step's
    // error.
    a->open(ep->protocol(), ec);
    if (!ec) a->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a->bind(*ep, ec);
    if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::fail(what + ": listen on " + text + ": " + ec.message());
    return a;
  };
  auto agents = listen(*o.listen, "--gateway");
  if (!agents) return std::unexpected(agents.error());
  impl->acc.emplace(std::move(**agents));
  for (const auto& e : o.exposes) {
    auto a = listen(e.listen, "--tunnel-expose");
    if (!a) return std::unexpected(a.error());
    impl->exposes.emplace_back(e, std::move(*a));
  }

  std::fprintf(stderr, "od-relay: tunnel gateway on %s, key pin %s\n", show(impl->acc->local_endpoint()).c_str(),
               pin::fp_to_string(impl->id.fingerprint()).c_str());
  for (auto& [e, a] : impl->exposes)
    std::fprintf(stderr, "od-relay: tunnel expose %s -> device %s port_id %u\n", show(a->local_endpoint()).c_str(),
                 e.device.c_str(), unsigned(e.port_id));
  std::fflush(stderr);

  // The coroutines and the thread use this reference to the heap object; moving the unique_ptr
  // below does not move the object itself.
  Impl& i = *impl;
  asio::co_spawn(i.ioc, i.accept_agents(), asio::detached);
  for (auto& [e, a] : i.exposes) asio::co_spawn(i.ioc, i.accept_exposed(e, *a), asio::detached);
  i.th = std::thread([&i] { i.ioc.run(); });
  return std::unique_ptr<TunnelGateway>(new TunnelGateway(std::move(impl)));
}

// Asks the bound socket, so port 0 in the options shows up here as the port really chosen.
uint16_t TunnelGateway::port() const { return impl_->acc->local_endpoint().port(); }
std::string TunnelGateway::pin() const { return pin::fp_to_string(impl_->id.fingerprint()); }
std::vector<uint16_t> TunnelGateway::expose_ports() const {
  std::vector<uint16_t> out;
  for (const auto& [e, a] : impl_->exposes) out.push_back(a->local_endpoint().port());
  return out;
}

}  // namespace relay
