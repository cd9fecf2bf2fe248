/*
 * Runs one signalling connection on a thread of its own: connect starts it, thread_main drives the
 * io_context, and serve resolves and ranks the addresses and opens a stream to the first that
 * works. After the join message, the reader and the keep-alive only leave a message or a tick in
 * Session and poke serve_loop, which does the writing and the handling. One thread runs all of
 * this, so Session needs no lock, while SharedState is also reached from other threads and has a
 * mutex. The closing Getrennt event carries the error text, or an empty one after an orderly end.
 */
#include "meet/signal/connection.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <random>
#include <thread>

#include "base/json.hpp"
#include "base/thread.hpp"
#include "meet/signal/protocol.hpp"
#include "net/account_session.hpp"
#include "net/relay_url.hpp"

namespace meetsig {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
// A failed operation comes back as an error code in the awaited tuple instead of an exception, so
// the caller has to look at it.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;

struct Params {
  std::string ws_url, room, pass, name, vnid;
  bool e2e = false, remote = false;
  ConnectOptions opt;
  base::Sender<MeetEvent> events;
  std::shared_ptr<SharedState> state;
};

std::string endpoint_text(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string h = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return h + ":" + std::to_string(ep.port());
}

// The mask keeps the top four bits of the second byte, so after 172 the values 16 to 31 match: 31
// & 0xF0 is 16, but 32 & 0xF0 is 32. Loopback counts as private too.
bool is_private_v4(const asio::ip::address_v4& a) {
  auto b = a.to_bytes();
  return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

// One connection's loop state, shared by the reader, the keep-alive and the main loop.
template <class Ws>
struct Session {
  // wake and consumed serve as signals, not clocks: their expiry is set to the end of time, and
  // cancel() is what ends the wait.
  explicit Session(asio::io_context& io) : wake(io), consumed(io), tick_timer(io), close_timer(io) {}
  std::unique_ptr<Ws> ws;
  asio::steady_timer wake, consumed, tick_timer, close_timer;
  std::optional<std::string> msg;         // a received text not yet served
  std::optional<beast::error_code> read_end;
  std::optional<SigCommand> cmd;         // a command taken from the queue, not yet sent
  bool tick = false;
  bool done = false;
  // A poke while nobody waits has no effect and loses nothing: serve_loop looks at every source
  // again before it waits, without suspending in between.
  void poke() { wake.cancel(); }
};

// The reader's own shared_ptr keeps the stream alive until its pending read has completed, even if
// serve_with has returned by then.
template <class Ws>
awaitable<void> reader(std::shared_ptr<Session<Ws>> s) {
  beast::flat_buffer buf;
  for (;;) {
    buf.clear();
    auto [ec, n] = co_await s->ws->async_read(buf, tuple_awaitable);
    (void)n;
    if (s->done) co_return;
    if (ec) {
      s->read_end = ec;
      s->poke();
      co_return;
    }
    if (!s->ws->got_text()) continue;  // binary frames carry nothing here
    s->msg = beast::buffers_to_string(buf.data());
    s->poke();
    // One message at a time: the next read starts once the loop has served this one.
    while (s->msg && !s->done) {
      // While the reader waits here it takes nothing more from the stream, so msg cannot be
      // overwritten before serve_loop has moved it out. The cancel cannot come too early, as the
      // reader does not suspend between setting msg and this wait.
      s->consumed.expires_at(asio::steady_timer::time_point::max());
      co_await s->consumed.async_wait(tuple_awaitable);
    }
    if (s->done) co_return;
  }
}

// Sends nothing itself: Beast allows one write at a time on a stream, so the ping is left to
// serve_loop.
template <class Ws>
awaitable<void> keepalive(std::shared_ptr<Session<Ws>> s, std::chrono::milliseconds period) {
  auto next = std::chrono::steady_clock::now() + period;
  while (!s->done) {
    s->tick_timer.expires_at(next);
    auto [ec] = co_await s->tick_timer.async_wait(tuple_awaitable);
    if (s->done) co_return;
    if (ec) continue;
    // Counting from the planned time and not from now prevents drift: a period of 15 s is due 15,
    // 30 and 45 s after the start. As tick is a flag, ticks that pile up during a slow write
    // become one ping.
    next += period;
    s->tick = true;
    s->poke();
  }
}

// The text is taken by value so that it lives in the coroutine frame until the write is done.
// Returns the error text, or nothing on success.
template <class Ws>
awaitable<std::optional<std::string>> send_text(Session<Ws>& s, std::string text) {
  s.ws->text(true);
  auto [ec, n] = co_await s.ws->async_write(asio::buffer(text), tuple_awaitable);
  (void)n;
  if (ec) co_return ec.message();
  co_return std::nullopt;
}

template <class Ws>
awaitable<void> close_ws(Session<Ws>& s, std::chrono::milliseconds limit) {
  s.done = true;  // the reader ends quietly on the close
  s.close_timer.expires_after(limit);
  // If the server does not answer the close in time, closing the raw socket makes async_close
  // return. A cancelled timer arrives with an error and leaves the socket alone.
  s.close_timer.async_wait([ws = s.ws.get()](beast::error_code ec) {
    if (!ec) beast::get_lowest_layer(*ws).socket().close(ec);
  });
  co_await s.ws->async_close(websocket::close_code::normal, tuple_awaitable);
  s.close_timer.cancel();
}

// The joined loop; the error text, none after an orderly end.
template <class Ws>
awaitable<std::optional<std::string>> serve_loop(std::shared_ptr<Session<Ws>> s, Params& p,
                                                 CommandReceiver& commands) {
  std::minstd_rand rng(std::random_device{}());
  for (;;) {
    bool closed = false;
    // A command once taken stays in s->cmd while other sources are served, so no second one is
    // pulled and their order holds.
    if (!s->cmd) s->cmd = commands.try_recv(&closed);
    // Lists the sources with work: 0 a message or the end of reading, 1 a command or a closed
    // queue, 2 a due ping. With a message and a tick waiting it holds {0, 2}, n is 2, and either
    // is drawn with even odds.
    int ready[3];
    int n = 0;
    if (s->msg || s->read_end) ready[n++] = 0;
    if (s->cmd || closed) ready[n++] = 1;
    if (s->tick) ready[n++] = 2;
    if (n == 0) {
      s->wake.expires_at(asio::steady_timer::time_point::max());
      co_await s->wake.async_wait(tuple_awaitable);
      continue;
    }
    // No source has priority: a busy one must not starve the others.
    int pick = ready[std::uniform_int_distribution<int>(0, n - 1)(rng)];
    if (pick == 0) {
      // The reader starts no new read while msg is set, so reaching read_end means the earlier
      // messages have been served.
      if (!s->msg) {
        beast::error_code ec = *s->read_end;
        // A close frame, a plain TCP end and a TLS stream cut without its closing alert all count
        // as an orderly end.
        if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
          co_return std::nullopt;
        co_return "Verbindung: " + ec.message();
      }
      std::string text = std::move(*s->msg);
      s->msg.reset();
      s->consumed.cancel();
      if (handle_server_message(text, p.events, p.state) == Handled::Stop) {
        co_await close_ws(*s, p.opt.timing.close_limit);
        co_return std::nullopt;
      }
    } else if (pick == 1) {
      if (!s->cmd) co_return std::nullopt;  // every sender gone: dropped without "leave"
      SigCommand c = std::move(*s->cmd);
      s->cmd.reset();
      bool leave = std::holds_alternative<cmd::Leave>(c);
      if (auto err = co_await send_text(*s, to_wire(command_json(c)))) co_return err;
      if (leave) {
        co_await close_ws(*s, p.opt.timing.close_limit);
        co_return std::nullopt;
      }
    } else {
      s->tick = false;
      if (auto err = co_await send_text(*s, to_wire(ping_json()))) co_return err;
    }
  }
}

// Ends whatever still waits. Without the cancels and the socket close, the reader and the
// keep-alive would stay suspended and io->run() in thread_main would not return.
template <class Ws>
void shut(Session<Ws>& s) {
  s.done = true;
  s.wake.cancel();
  s.consumed.cancel();
  s.tick_timer.cancel();
  s.close_timer.cancel();
  beast::error_code ec;
  beast::get_lowest_layer(*s.ws).socket().close(ec);
}

// Has to run before the WebSocket handshake, on which the handshake limit and the request
// decorator act. A message larger than max_message fails the read and so ends the connection.
void set_ws_options(auto& ws, std::size_t max_message, std::chrono::milliseconds handshake) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = handshake;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.read_message_max(max_message);
  // Only the headers of the standard upgrade request.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.erase(beast::http::field::user_agent);
  }));
}

// One candidate: TCP (with its limit), no-delay, TLS, WebSocket handshake.
// The failure text "{address} : {why}" or the open stream.
template <class Ws>
awaitable<std::optional<std::string>> try_candidate(asio::io_context& io, const WsTarget& t, const tcp::endpoint& ep,
                                                    asio::ssl::context* tls, const ConnectOptions& opt,
                                                    std::unique_ptr<Ws>& out) {
  std::unique_ptr<Ws> ws;
  if constexpr (std::is_same_v<Ws, TlsWs>) ws = std::make_unique<Ws>(io, *tls);
  else ws = std::make_unique<Ws>(io);
  auto& low = beast::get_lowest_layer(*ws);
  std::string where = endpoint_text(ep);
  low.expires_after(opt.timing.connect_limit);
  auto [ec] = co_await low.async_connect(ep, tuple_awaitable);
  if (ec == beast::error::timeout) co_return where + " : keine Antwort";
  if (ec) co_return where + " : " + ec.message();
  beast::error_code ignored;
  low.socket().set_option(tcp::no_delay(true), ignored);
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    auto& ssl = ws->next_layer();
    std::string bare = t.host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    beast::error_code lit;
    asio::ip::make_address(bare, lit);
    // SNI carries names only, never address literals.
    if (lit && !SSL_set_tlsext_host_name(ssl.native_handle(), bare.c_str())) co_return where + " : SNI";
    // The TCP connect went to a bare address, so the certificate is checked against the host from
    // the URL instead.
    ssl.set_verify_callback(asio::ssl::host_name_verification(bare));
    low.expires_after(opt.timing.connect_limit);
    auto [hec] = co_await ssl.async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
    if (hec) co_return where + " : " + hec.message();
  }
  // The WebSocket layer has its own timeouts; a deadline left on the TCP stream would later cut
  // off the open connection.
  low.expires_never();
  set_ws_options(*ws, opt.max_message, opt.timing.connect_limit);
  auto [wec] = co_await ws->async_handshake(t.authority, t.path, tuple_awaitable);
  if (wec) co_return where + " : " + wec.message();
  out = std::move(ws);
  co_return std::nullopt;
}

template <class Ws>
awaitable<std::optional<std::string>> serve_with(asio::io_context& io, const WsTarget& t,
                                                 const std::vector<tcp::endpoint>& eps, Params& p,
                                                 CommandReceiver& commands) {
  std::unique_ptr<asio::ssl::context> tls;
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    // The system store; SSL_CERT_FILE / SSL_CERT_DIR override it.
    tls->set_default_verify_paths();
    tls->set_verify_mode(asio::ssl::verify_peer);
  }
  auto s = std::make_shared<Session<Ws>>(io);
  std::string last;
  // Goes through all candidates at most twice, so two addresses give up to four attempts. Only the
  // last failure reaches the error text.
  for (int round = 0; round < 2 && !s->ws; ++round) {
    if (round == 1) {
      asio::steady_timer pause(io);
      pause.expires_after(p.opt.timing.round_pause);
      co_await pause.async_wait(tuple_awaitable);
    }
    for (const auto& ep : eps) {
      auto err = co_await try_candidate<Ws>(io, t, ep, tls.get(), p.opt, s->ws);
      if (!err) break;
      last = std::move(*err);
    }
  }
  if (!s->ws) co_return "no connection to " + t.host + " (" + last + ")";

  {
    std::lock_guard lk(p.state->mu);
    if (!p.state->poisoned) p.state->state.verbunden = true;
  }
  // The join goes out before the reader and the keep-alive exist, so it is the first message and
  // nothing else can be writing. Without an account session the token stays empty.
  JoinInfo j{p.room, p.name, p.pass, p.vnid, {}, p.e2e, p.remote};
  if (auto session = account::load_session()) j.token = session->token;
  if (auto err = co_await send_text(*s, to_wire(join_json(j)))) {
    shut(*s);
    co_return err;
  }
  // A queued command or a sender that went away wakes the loop from any thread.
  commands.set_waker([&io, weak = std::weak_ptr<Session<Ws>>(s)] {
    asio::post(io, [weak] {
      if (auto s = weak.lock()) s->poke();
    });
  });
  asio::co_spawn(io, reader(s), asio::detached);
  asio::co_spawn(io, keepalive(s, p.opt.timing.keepalive), asio::detached);
  auto result = co_await serve_loop(s, p, commands);
  // The waker refers to io, a local of thread_main, so it is taken out before the connection winds
  // down.
  commands.set_waker(nullptr);
  shut(*s);
  co_return result;
}

awaitable<std::optional<std::string>> serve(asio::io_context& io, Params& p, CommandReceiver& commands) {
  if (net::is_plain_ws(p.ws_url)) {
    // Plain WebSocket would carry the account token in clear.
    if (auto st = net::check_relay_scheme(p.ws_url); !st) co_return st.error().text();
  }
  auto t = parse_ws_target(p.ws_url);
  if (!t) co_return t.error().text();
  std::string bare = t->host;
  // An address literal parses only without its URL brackets.
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  std::vector<std::string> addrs;
  beast::error_code lit;
  auto literal = asio::ip::make_address(bare, lit);
  if (!lit) {
    addrs.push_back(literal.to_string());
  } else {
    // The resolver works on a thread of its own; this loop stays free.
    tcp::resolver resolver(io);
    auto [ec, results] = co_await resolver.async_resolve(bare, std::to_string(t->port), tuple_awaitable);
    if (ec) co_return ec.message();
    for (const auto& r : results) addrs.push_back(r.endpoint().address().to_string());
    if (addrs.empty()) co_return "Name " + bare + " liefert keine Adresse";
  }
  std::vector<tcp::endpoint> eps;
  for (const auto& a : rank_candidates(std::move(addrs))) eps.emplace_back(asio::ip::make_address(a), t->port);
  if (t->tls) co_return co_await serve_with<TlsWs>(io, *t, eps, p, commands);
  co_return co_await serve_with<PlainWs>(io, *t, eps, p, commands);
}

// The parameters p and commands outlive the local io. This matters after an early stop, when
// destroying io also destroys coroutine frames that still refer to them.
void thread_main(Params p, CommandReceiver commands) {
  std::optional<asio::io_context> io;
  try {
    io.emplace(1);
  } catch (const std::exception& e) {
    p.events.send(ev::Getrennt{std::string("Laufzeit: ") + e.what()});
    return;
  }
  {
    std::lock_guard lk(p.state->mu);
    p.state->stop_loop = [&io] { io->stop(); };
  }
  std::optional<std::string> result;
  bool finished = false;
  // If stop_loop ends run() early, this handler is not called: result stays empty, last_error is
  // left as it was and the end is reported like an orderly one.
  asio::co_spawn(*io, serve(*io, p, commands), [&](std::exception_ptr ep, std::optional<std::string> r) {
    finished = true;
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        r = std::string("Verbindung: ") + e.what();
      }
    }
    result = std::move(r);
  });
  try {
    io->run();
  } catch (const std::exception& e) {
    if (!finished) result = std::string("Verbindung: ") + e.what();
  }
  commands.close();  // later commands vanish
  {
    std::lock_guard lk(p.state->mu);
    // The stored function refers to the local io and must not outlast it.
    p.state->stop_loop = nullptr;
    if (!p.state->poisoned) {
      p.state->state.verbunden = false;
      if (result) p.state->state.last_error = *result;
    }
  }
  p.events.send(ev::Getrennt{result.value_or(std::string())});
  std::lock_guard lk(p.state->mu);
  // Set last, so that whoever waits on done_cv finds the final state written and Getrennt already
  // sent.
  p.state->loop_done = true;
  p.state->done_cv.notify_all();
}

}  // namespace

std::string ws_address(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (url.starts_with("https://")) return "wss://" + std::string(url.substr(8)) + "/ws";
  if (url.starts_with("http://")) return "ws://" + std::string(url.substr(7)) + "/ws";
  return "wss://" + std::string(url) + "/ws";
}

Result<WsTarget> parse_ws_target(std::string_view url) {
  WsTarget t;
  std::string_view rest;
  if (url.starts_with("ws://")) {
    t.tls = false;
    t.port = 80;
    rest = url.substr(5);
  } else if (url.starts_with("wss://")) {
    t.tls = true;
    t.port = 443;
    rest = url.substr(6);
  } else {
    return base::fail("Adresse ohne Schema: " + std::string(url));
  }
  auto slash = rest.find('/');
  std::string_view auth = rest.substr(0, slash);
  t.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  t.authority = std::string(auth);
  // The last colon separates a port only if nothing but digits follows it: "host:8443" gives host
  // "host" and port 8443. In a bracketed IPv6 literal without a port, the text after the last
  // colon ends in "]", so the whole part stays the host.
  auto colon = auth.rfind(':');
  std::string_view after = colon == std::string_view::npos ? std::string_view() : auth.substr(colon + 1);
  bool all_digits = true;
  for (char c : after)
    if (c < '0' || c > '9') all_digits = false;
  if (colon != std::string_view::npos && all_digits) {
    t.host = std::string(auth.substr(0, colon));
    unsigned long v = 0;
    // At most five digits keep stoul within range, so it cannot throw; 70000 passes here and is
    // caught by the comparison with 65535.
    bool fits = !after.empty() && after.size() <= 5;
    if (fits) v = std::stoul(std::string(after));
    t.port = fits && v <= 65535 ? static_cast<uint16_t>(v) : 443;
  } else {
    t.host = std::string(auth);
  }
  return t;
}

std::vector<std::string> rank_candidates(std::vector<std::string> addresses) {
  auto later = [](const std::string& a) {
    beast::error_code ec;
    auto addr = asio::ip::make_address(a, ec);
    if (ec || addr.is_v6()) return true;
    return is_private_v4(addr.to_v4());
  };
  std::stable_sort(addresses.begin(), addresses.end(),
                   [&](const std::string& a, const std::string& b) { return !later(a) && later(b); });
  return addresses;
}

// Returns before any network traffic. The only failure reported here is a thread that cannot
// start; a bad address or a failed connect arrives later as the Getrennt event.
Result<MeetSigLink> connect(std::string_view url, std::string_view room, std::string_view pass, std::string_view name,
                            std::string_view vnid, bool e2e, bool remote, const ConnectOptions& opt) {
  auto [ev_tx, ev_rx] = base::channel<MeetEvent>();
  auto [cmd_tx, cmd_rx] = command_channel();
  auto state = std::make_shared<SharedState>();
  state->state.raum = std::string(room);
  Params p{ws_address(url), std::string(room), std::string(pass), std::string(name), std::string(vnid), e2e, remote,
           opt, std::move(ev_tx), state};
  std::thread th;
  try {
    th = std::thread([p = std::move(p), rx = std::move(cmd_rx)]() mutable {
      base::set_current_thread_name("meetsig");
      thread_main(std::move(p), std::move(rx));
    });
  } catch (const std::system_error& e) {
    return base::fail(std::string("thread cannot be started: ") + e.what());
  }
  return MeetSigLink(std::move(ev_rx), std::move(cmd_tx), std::move(state), std::move(th));
}

}  // namespace meetsig
