/*
 * Keeps this host registered at the relay and takes the requests that arrive there.
 * relay_host_loop claims the identity, runs control_connection until the link ends, shows the
 * outcome in the shared state and tries again. control_connection registers and then does
 * everything in one loop: it reads a frame with a bounded wait, acts on it, and on each tick
 * checks for silence, pings and looks after the current request. A request either gets a detached
 * thread with its own tunnel, or becomes the single request this connection carries.
 */
#include "host/host_control.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include "base/text_format.hpp"
#include <fstream>

#include "app/config_dir.hpp"
#include "app/device_name.hpp"
#include "app/i18n.hpp"
#include "app/logs.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "host/consent.hpp"
#include "host/admission.hpp"
#include "host/confirm.hpp"
#include "host/host_auth.hpp"
#include "host/host_session_conn.hpp"
#include "host/hostbar_registry.hpp"
#include "host/session_limits.hpp"
#include "net/relay_link.hpp"
#include "net/relay_writer.hpp"
#include "platform/named_sync.hpp"
#include "security/digest.hpp"

namespace hostside {

std::atomic<int64_t> tunnel_count{0};

namespace {

using namespace std::chrono_literals;
constexpr auto kTick = 200ms;
// Without a session on this connection (remote sessions run on tunnels of their own) the
// tick has only the ping and the silence to look at, both counted in seconds.
constexpr auto kIdleTick = 1s;

std::string lit(std::string_view german) { return std::string(i18n::tr_literal(german)); }

constexpr std::string_view kHostedElsewhere = "Ein anderes Ondara-Programm dieses PCs ist schon am Relay angemeldet";

// Tests whether a connection can be opened within the limit. The socket is non-blocking so that
// poll, not the system's much longer connect timeout, bounds the wait. ip must be a numeric IPv4
// address; no name lookup is involved.
bool try_tcp(const char* ip, uint16_t port, std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, int(limit.count())) == 1) {
      // Writable only means that the attempt is over; SO_ERROR tells whether it succeeded. When
      // the limit runs out, poll returns 0 and the result stays false.
      int err = 0;
      socklen_t len = sizeof err;
      ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// The request a control connection carries itself (a host without "multi").
struct Current {
  std::unique_ptr<authguard::HostAuth> auth;
  void end() {
    if (auth) auth->drop();
    auth.reset();
  }
};

}  // namespace

// Must stay well below the silence limit, because the answers to pings are what keep an otherwise
// quiet link alive.
std::chrono::seconds ping_interval() { return std::chrono::seconds(env_number("VN_PING_SEK", 15)); }
std::chrono::seconds silence_limit() { return std::chrono::seconds(env_number("VN_STILL_SEK", 40)); }

// The second address is tried only when the first fails, so a machine without internet waits up to
// about four seconds here.
bool probe_internet() { return try_tcp("1.1.1.1", 443, 2000ms) || try_tcp("8.8.8.8", 443, 2000ms); }

std::string incoming_address(const net::Incoming& in) {
  std::string a = in.client_ip ? *in.client_ip : in.from.value_or("");
  std::string cleaned = clean_text(a);
  // Cut by code points, not bytes, so a long text from the network is never split inside a UTF-8
  // character.
  auto cps = base::utf8_decode(cleaned);
  if (cps.size() > 64) cps.resize(64);
  return base::utf8_encode(cps);
}

std::filesystem::path tunnel_check_flag_path() { return app_settings::config_dir() / "tunnel-check.flag"; }

std::string signal_tunnel_check() {
  auto path = tunnel_check_flag_path();
  std::error_code ec;
  // The file's presence is the signal, so one that still exists is left as it is. With the error
  // code passed in, a failed check does not throw and falls through to the write.
  if (std::filesystem::exists(path, ec)) return "already signalled - the Ondara service has not picked it up yet";
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return "trigger file not writable - the service checks by itself";
  return "Ondara service signalled";
}

// Returns success when the relay closes the link in an orderly way, Replaced when the identity was
// registered elsewhere, and Failed for everything else. It blocks for the life of the connection.
LinkStatus control_connection(const HostLinkConfig& cfg) {
  auto& shared = *cfg.shared;
  auto& clock = *cfg.clock;
  auto conn = net::connect(shared.relay_url);
  if (!conn) return std::unexpected(LinkError{LinkEnd::Failed, conn.error()});

  auto [tx, rx] = base::channel<net::OutMsg>();
  auto backlog = std::make_shared<std::atomic<uint64_t>>(0);
  auto notifier = std::make_shared<net::Notifier>();
  net::WriterTask writer(conn->writer(), std::move(rx), backlog, notifier);

  std::string name = browser_login::clean_device_name(shared.device_name.get());
  // The variable's presence counts, not its value: even an empty one turns "multi" off.
  bool multi = std::getenv("VN_NO_MULTI") == nullptr;
  tx.send(net::OutMsg::text(net::host_register_text(cfg.secret, name, multi)));

  auto last_rx = clock.now(), last_ping = clock.now(), next_tick = clock.now() + kTick;
  const auto ping_every = ping_interval(), silence = silence_limit();
  Current current;

  LinkStatus result;
  auto failed = [](std::string text) { return std::unexpected(LinkError{LinkEnd::Failed, Error(std::move(text))}); };
  auto set_session_status = [&](std::string s) { shared.session_status.set(std::move(s)); };
  auto end_current_with = [&](const std::string& text) {
    set_session_status(base::fmt("{}", i18n::tr_fmt("Sitzung beendet: {}", text)));
    current.end();
  };

  for (;;) {
    auto now = clock.now();
    // The read waits no longer than the next tick, and not at all when that is overdue, so ticks
    // go on with or without traffic.
    auto wait = next_tick > now ? next_tick - now : std::chrono::nanoseconds(0);
    auto f = conn->read_for(wait);
    if (!f) {
      result = std::unexpected(LinkError{LinkEnd::Failed, f.error()});
      break;
    }
    // Two levels: a missing outer value was a broken link, handled above; a missing inner one
    // means the wait ran out without a frame.
    if (*f) {
      last_rx = clock.now();
      const net::Frame& frame = **f;
      // result keeps its initial value here, which is success: the caller reports a closed link
      // and not an error.
      if (frame.kind == net::FrameKind::Close || frame.kind == net::FrameKind::End) break;
      if (frame.kind == net::FrameKind::Binary) {
        if (current.auth) {
          auto bytes = base::ByteView(reinterpret_cast<const uint8_t*>(frame.data.data()), frame.data.size());
          // A text coming back means the request or session is over and gives the reason for the
          // status line.
          if (auto end = authguard::handle_message(*current.auth, bytes, tx, shared)) end_current_with(*end);
        }
      } else if (frame.kind == net::FrameKind::Text) {
        auto msg = net::parse_relay_msg(frame.data);
        if (!msg) continue;
        if (auto* e = std::get_if<net::ErrorMsg>(&*msg)) {
          shared.status.set(i18n::tr_fmt("Relay meldet: {}", e->msg));
        } else if (auto* p = std::get_if<net::Policy>(&*msg)) {
          if (apply_server_policy(p->auto_allow, p->indicator, p->no_confirm)) {
            main::capture_log(base::fmt("policy from the server: auto_allow={} indicator={} no_confirm={}",
                                          p->auto_allow, p->indicator, p->no_confirm));
          }
        } else if (auto* r = std::get_if<net::Registered>(&*msg)) {
          shared.host_id.set(r->id);
          shared.relay_state.store(app_core::kRelayRegistered);
          shared.status.set(std::string(i18n::tr("net.ready_wait")));
          if (cfg.on_registered) cfg.on_registered();
        } else if (std::holds_alternative<net::TunnelCheck>(*msg)) {
          main::capture_log(base::fmt("tunnel: relay asks for a tunnel check - {}", signal_tunnel_check()));
        } else if (std::holds_alternative<net::Replaced>(*msg)) {
          result = std::unexpected(LinkError{LinkEnd::Replaced, Error("an anderer Stelle neu registriert")});
          // Leaves the connection loop, not just this chain of cases.
          break;
        } else if (auto* g = std::get_if<net::PeerGone>(&*msg)) {
          if (current.auth) {
            if (authguard::cancel_confirmation(*current.auth, shared)) {
              main::capture_log(base::fmt("auth: request withdrawn by the viewer ({}) - dialog closed",
                                            g->reason.value_or("?")));
            }
            current.end();
            // Only a request that was still open: an ended one left its reason in the status.
            set_session_status(lit("Keine aktive Sitzung"));
          }
        } else if (auto* in = std::get_if<net::Incoming>(&*msg)) {
          if (in->tunnel) {
            auto max = int64_t(max_sessions());
            // Counted first and undone on refusal, so that claiming a place and checking the limit
            // are one atomic step. With a limit of 3 and 3 running, n becomes 4, the request is
            // refused and the count returns to 3.
            auto n = tunnel_count.fetch_add(1) + 1;
            if (n > max) {
              tunnel_count.fetch_sub(1);
              main::capture_log(base::fmt("auth: request refused - already {} sessions on this PC", max));
              tx.send(net::OutMsg::text(net::build_relay_msg(net::SessionRefuse{in->sid, "max_sessions"})));
            } else {
              main::capture_log(base::fmt("auth: request {} of up to {} on this PC (own tunnel)", n, max));
              // The thread is detached and may outlive this connection, so it gets a copy of the
              // request, which otherwise lives in the message parsed in this round.
              TunnelStart start{cfg.shared, cfg.secret, *in, cfg.clock};
              base::spawn_named("session-tunnel", [start = std::move(start)]() mutable {
                session_tunnel(std::move(start));
              }).detach();
            }
          } else {
            // This connection carries one request at a time; a new one ends whatever the previous
            // one still holds.
            current.end();
            current.auth = std::make_unique<authguard::HostAuth>(incoming_address(*in), cfg.clock);
            next_tick = std::min(next_tick, clock.now() + kTick);  // its confirmation is looked at soon
            current.auth->backlog = backlog;
            current.auth->notifier = notifier;
            ViewerIdentity id = in->viewer.value_or(ViewerIdentity{});
            current.auth->identity = id;
            main::capture_log(base::fmt("auth: request from {}", identity_log_label(id)));
            if (id.verified) {
              current.auth->display_name = clean_text(identity_label(id));
              set_session_status(i18n::tr_fmt("Verbindungsanfrage von {}", identity_describe(id)));
            } else {
              set_session_status(lit("Eingehende Verbindung - Authentifizierung..."));
            }
          }
        }
      }
    }
    now = clock.now();
    if (now < next_tick) continue;
    next_tick = now + (current.auth ? kTick : kIdleTick);
    // Measured from the last frame of whatever kind. With the defaults, at least two pings, 15
    // seconds apart, go unanswered before 40 seconds of silence end the link.
    if (now - last_rx > silence) {
      result = failed("Relay antwortet nicht mehr");
      break;
    }
    if (now - last_ping > ping_every) {
      last_ping = now;
      // A refused ping means the writer's queue is closed, which shows a dead link sooner than the
      // silence would.
      if (!tx.send(net::OutMsg::ping())) {
        result = failed("Leitung zum Relay abgerissen");
        break;
      }
    }
    // Asked on each tick, so an end chosen at this PC takes effect within about 200 ms. The
    // session is dropped first, and only then is the relay told.
    if (current.auth && current.auth->registry_slot && hostbar::should_end_session(*current.auth->registry_slot)) {
      if (current.auth->running()) main::capture_log("session ended by the person at this PC (host bar)");
      current.end();
      tx.send(net::OutMsg::text(net::build_relay_msg(net::Bye{"host_ended"})));
      set_session_status(lit("Sitzung an diesem Computer beendet"));
    }
    // Tested again, since the step above may just have ended the request.
    if (current.auth) {
      if (auto end = authguard::poll_confirmation(*current.auth, tx, shared)) end_current_with(*end);
    }
  }
  // Each break out of the loop arrives here: the request is dropped before the writer that serves
  // its queue is stopped.
  current.end();
  writer.abort();
  return result;
}

// Runs for the life of the program and returns only when the service has taken over the host.
// Every other outcome leads to another round.
void relay_host_loop(HostLinkConfig cfg) {
  auto& shared = *cfg.shared;
  if (!cfg.internet_probe) cfg.internet_probe = probe_internet;
  for (;;) {
    if (cfg.claim_identity && !cfg.claim_identity()) {
      // Another program of this PC is registered with this identity: registering too would
      // take its place at the relay, and it would take it back. The ID stays as it is: an
      // agent's published one may show there.
      shared.relay_state.store(app_core::kRelayNotConnected);
      shared.status.set(lit(kHostedElsewhere));
      cfg.clock->sleep_for(std::chrono::seconds(env_number("VN_RETRY_SEK", 3)));
      continue;
    }
    shared.relay_state.store(app_core::kRelayConnecting);
    shared.status.set(std::string(i18n::tr("net.connecting")));
    auto r = control_connection(cfg);
    bool replaced = false;
    if (r) {
      shared.status.set(std::string(i18n::tr("net.closed")));
    } else if (r.error().kind == LinkEnd::Replaced) {
      shared.status.set(i18n::tr_fmt("Relay-Fehler: {}", r.error().error.text()));
      replaced = true;
    } else {
      // The probe runs only after a failed link, to tell an unreachable relay from a missing
      // internet connection.
      shared.status.set(std::string(i18n::tr(cfg.internet_probe() ? "net.no_relay" : "net.no_internet")));
    }
    shared.relay_state.store(app_core::kRelayNotConnected);
    // The ID holds only while registered, so it is cleared with the link and set again by the next
    // registration.
    shared.host_id.set({});
    shared.session_status.set(lit("Keine aktive Sitzung"));
    // Whoever took the place may be the service. The loop looks every 5 seconds for up to a minute
    // and stops for good once it runs; otherwise it registers again right away. An agent skips
    // this and takes the normal pause below.
    if (replaced && !cfg.is_agent) {
      bool taken = false;
      for (int i = 0; i < 12 && !taken; ++i) {
        cfg.clock->sleep_for(std::chrono::seconds(5));
        taken = cfg.service_running && cfg.service_running();
      }
      if (taken) {
        shared.status.set(lit("Der Dienst betreibt den Host - auch am Anmeldebildschirm"));
        return;
      }
      continue;
    }
    cfg.clock->sleep_for(std::chrono::seconds(env_number("VN_RETRY_SEK", 3)));
  }
}

std::function<bool()> identity_claim(std::string_view secret) {
  // Programs with the same secret arrive at the same mutex name, while the name shows only part of
  // a hash and not the secret.
  auto digest = crypto::sha256({base::as_bytes(secret)});
  std::string name = "Ondara-host-";
  for (size_t i = 0; i < 8; ++i) {
    // High half of the byte first, then the low half: 0xa7 becomes "a7". Eight bytes give 16
    // characters.
    name += "0123456789abcdef"[digest[i] >> 4];
    name += "0123456789abcdef"[digest[i] & 15];
  }
  // Shared, because std::function may copy the closure: the mutex stays held as long as one copy
  // lives.
  auto held = std::make_shared<platform::NamedMutex>();
  return [held, name] {
    // Already held through this closure. Retries call it again before each connection and must not
    // compete with their own mutex.
    if (held->is_open()) return true;
    // Only Taken refuses; with every other outcome the host goes on to register.
    return platform::NamedMutex::create(name, *held) != platform::NamedMutex::Outcome::Taken;
  };
}

void spawn_relay_host_loop(HostLinkConfig cfg) {
  // Nothing joins this thread. It owns cfg, but whatever cfg merely points to must stay alive as
  // long as the loop runs.
  base::spawn_named("relay-host", [cfg = std::move(cfg)]() mutable { relay_host_loop(std::move(cfg)); }).detach();
}

}  // namespace hostside
