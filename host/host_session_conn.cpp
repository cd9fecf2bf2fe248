// One session on a relay connection of its own (a host with "multi"): attach to
// the waiting viewer, pump its messages into the host session, watch the line.
#include "base/text_format.hpp"

#include "app/i18n.hpp"
#include "app/logs.hpp"
#include "host/admission.hpp"
#include "host/confirm.hpp"
#include "host/host_auth.hpp"
#include "host/authguard_names.hpp"
#include "host/hostbar_registry.hpp"
#include "host/host_control.hpp"
#include "host/host_session_conn.hpp"
#include "net/relay_link.hpp"
#include "net/relay_writer.hpp"

namespace hostside {

namespace {

using namespace std::chrono_literals;
// Longest wait of one read, and so roughly the interval at which the time limits, the host bar and
// the confirmation are checked.
constexpr auto kTick = 200ms;
constexpr auto kAttachLimit = 20s;

std::string lit(std::string_view german) { return std::string(i18n::tr_literal(german)); }

// Runs the tunnel; true when it left an end text in the session status.
bool run_tunnel(TunnelStart& start) {
  auto& shared = *start.shared;
  auto& clock = *start.clock;
  const std::string sid6 = start.incoming.sid.substr(0, 6);
  auto conn = net::connect(shared.relay_url);
  if (!conn) {
    main::capture_log(base::fmt("session tunnel not opened: {}", conn.error().text()));
    return false;
  }
  auto [tx, rx] = base::channel<net::OutMsg>();
  auto backlog = std::make_shared<std::atomic<uint64_t>>(0);
  auto notifier = std::make_shared<net::Notifier>();
  net::WriterTask writer(conn->writer(), std::move(rx), backlog, notifier);
  // Queued before anything else, so the relay first learns which request this connection belongs
  // to.
  tx.send(net::OutMsg::text(net::build_relay_msg(net::HostAttach{start.secret, start.incoming.sid})));

  authguard::HostAuth auth(incoming_address(start.incoming), start.clock);
  auth.backlog = backlog;
  auth.notifier = notifier;
  ViewerIdentity id = start.incoming.viewer.value_or(ViewerIdentity{});
  auth.identity = id;
  main::capture_log(base::fmt("auth: request from {} (session {})", identity_log_label(id), sid6));
  // An unverified identity sets no display name here and gets the neutral status text below.
  if (id.verified) auth.display_name = clean_text(identity_label(id));
  // A new request replaces what an earlier session's end left in the status.
  shared.session_status.set(id.verified ? i18n::tr_fmt("Verbindungsanfrage von {}", identity_describe(id))
                                        : lit("Eingehende Verbindung - Authentifizierung..."));

  auto begin = clock.now();
  auto last_rx = begin, last_ping = begin, last_tick = begin, next_tick = begin + kTick;
  const auto ping_every = ping_interval(), silence = silence_limit();
  bool attached = false, info_sent = false;
  std::optional<std::string> bye_reason;
  bool end_text = false;
  auto set_end_text = [&](std::string s) {
    shared.session_status.set(std::move(s));
    end_text = true;
  };

  for (bool go = true; go;) {
    auto now = clock.now();
    // No value means the connection failed and ends the loop; an empty one means the wait ran out
    // and the tick is due; otherwise there is a frame to handle. An overdue tick makes the wait
    // zero.
    auto f = conn->read_for(next_tick > now ? next_tick - now : std::chrono::nanoseconds(0));
    if (!f) break;
    if (*f) {
      // Any frame counts as a sign of life, including kinds that no branch below handles.
      last_rx = clock.now();
      const net::Frame& frame = **f;
      if (frame.kind == net::FrameKind::Close || frame.kind == net::FrameKind::End) break;
      if (frame.kind == net::FrameKind::Binary) {
        auto bytes = base::ByteView(reinterpret_cast<const uint8_t*>(frame.data.data()), frame.data.size());
        if (auto end = authguard::handle_message(auth, bytes, tx, shared)) {
          set_end_text(i18n::tr_fmt("Sitzung beendet: {}", *end));
          break;
        }
      } else if (frame.kind == net::FrameKind::Text) {
        auto msg = net::parse_relay_msg(frame.data);
        if (!msg) continue;
        if (std::holds_alternative<net::Attached>(*msg)) {
          attached = true;
        } else if (std::holds_alternative<net::ErrorMsg>(*msg)) {
          break;
        } else if (auto* g = std::get_if<net::PeerGone>(&*msg)) {
          // Logged only when cancel_confirmation reports that it withdrew something; either way
          // the tunnel ends without an end text.
          if (authguard::cancel_confirmation(auth, shared)) {
            main::capture_log(base::fmt("auth: request withdrawn by the viewer ({}) - dialog closed",
                                          g->reason.value_or("?")));
          }
          break;
        }
      }
      // A frame that arrives with the tick is taken first; the tick follows.
      if (clock.now() < next_tick) continue;
    }
    now = clock.now();
    next_tick = now + kTick;
    // A stalled process does not count its own pause as silence of the relay.
    auto gap = now - last_tick;
    last_tick = now;
    // After a pause of 60 s the gap is 60 s and last_rx moves on by 59.8 s, so the pause adds only
    // one normal tick to the silence.
    if (gap > 1s) last_rx += gap - kTick;
    if (!attached && now - begin > kAttachLimit) {
      main::capture_log("session tunnel: relay never confirmed it - giving up");
      break;
    }
    if (now - last_rx > silence) {
      main::capture_log("session tunnel: relay silent - session ends");
      break;
    }
    if (now - last_ping > ping_every) {
      last_ping = now;
      (void)tx.send(net::OutMsg::ping());
    }
    // The one ending that sets bye_reason, so that a Bye with host_ended goes out before the close
    // message.
    if (auth.registry_slot && hostbar::should_end_session(*auth.registry_slot)) {
      main::capture_log("session ended by the person at this PC (host bar)");
      set_end_text(lit("Sitzung an diesem Computer beendet"));
      bye_reason = "host_ended";
      break;
    }
    // Polled once a tick, so the loop keeps reading and pinging while a confirmation is open.
    if (auto end = authguard::poll_confirmation(auth, tx, shared)) {
      set_end_text(i18n::tr_fmt("Sitzung beendet: {}", *end));
      break;
    }
    // Sent once, at the first tick that finds the session running.
    if (auth.running() && !info_sent) {
      net::SessionInfo info{auth.via_meeting_code ? "meeting" : "remote", auth.display_name};
      (void)tx.send(net::OutMsg::text(net::build_relay_msg(info)));
      info_sent = true;
    }
  }
  bool was_running = auth.running();
  if (was_running) main::capture_log(base::fmt("session {} ended", sid6));
  auth.drop();
  if (bye_reason) (void)tx.send(net::OutMsg::text(net::build_relay_msg(net::Bye{bye_reason})));
  (void)tx.send(net::OutMsg::close());
  // Gives up this function's sender. The writer then has up to 2 s for what is still queued, Bye
  // and close included, before it is aborted, so a stuck line is not waited for without limit.
  tx = {};
  if (!writer.join_for(2s)) writer.abort();
  return end_text;
}

}  // namespace

// The caller must already have counted this tunnel in tunnel_count, which is compared and lowered
// here.
void session_tunnel(TunnelStart start) {
  // Why a session ended stays readable until the next session event replaces it.
  bool end_text = run_tunnel(start);
  // This tunnel is still in the count, so 1 means it is the last. With two open, the first to end
  // sees 2 and leaves the status alone; the second sees 1 and may reset it.
  if (!end_text && authguard::live_session_count.load() == 0 && tunnel_count.load() == 1) {
    start.shared->session_status.set(lit("Keine aktive Sitzung"));
  }
  tunnel_count.fetch_sub(1);
}

}  // namespace hostside
