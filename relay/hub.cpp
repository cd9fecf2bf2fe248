/*
 * Pairs viewers with hosts and passes their binary messages across. A connection starts in role
 * None until an accepted message makes it a host's control connection, a viewer or a tunnel; the
 * role then decides which texts count. A host without "multi" is paired on its control connection
 * at once, while one with it gets a session ID and must attach a tunnel before the timeout. The
 * maps refer to one another by key, so sessions are added through add_session and removed through
 * end_session. tick must be called regularly, as nothing else here enforces the time limits.
 */
#include "relay/hub.hpp"

#include <openssl/crypto.h>

#include <vector>

#include "net/relay_msg.hpp"

namespace relay {
namespace {

bool is_identity(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so the answer's timing
// does not tell how much of a hash matched.
bool same_hash(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string text_of(const net::RelayMsg& m) { return net::build_relay_msg(m); }

}  // namespace

Hub::Hub(Store& store, std::shared_ptr<base::Clock> clock, HubLimits limits)
    : store_(store), clock_(std::move(clock)), limits_(limits) {}

Hub::Conn* Hub::conn(const PeerPtr& p) {
  auto it = conns_.find(p.get());
  return it == conns_.end() ? nullptr : &it->second;
}

void Hub::send(const PeerPtr& p, std::string text) {
  if (p) p->send_text(std::move(text));
}

void Hub::link(const PeerPtr& a, const PeerPtr& b) {
  a->set_partner(b);
  b->set_partner(a);
}

// The map is keyed by the raw pointer, and the PeerPtr in the entry keeps that address from being
// reused while the entry exists.
void Hub::on_open(const PeerPtr& p) { conns_[p.get()] = Conn{p, Role::None, {}, {}, clock_->now()}; }

void Hub::on_text(const PeerPtr& p, std::string_view text) {
  Conn* c = conn(p);
  if (!c) return;
  auto msg = net::parse_relay_msg(text);
  if (!msg) {
    ++stats_.dropped_text;
    return;
  }
  // Cases that handle a message return; a break leads to the dropped_text count at the end, so a
  // known message in the wrong role counts as dropped.
  switch (c->role) {
    case Role::None:
      if (auto* m = std::get_if<net::HostRegister>(&*msg)) {
        bool multi = false;
        for (const auto& cap : m->caps) multi |= cap == "multi";
        return host_register(*c, m->secret, m->name, multi);
      }
      if (auto* m = std::get_if<net::Connect>(&*msg)) return viewer_connect(*c, m->id, m->token);
      if (auto* m = std::get_if<net::HostAttach>(&*msg)) return host_attach(*c, m->secret, m->sid);
      break;
    case Role::Control:
      if (auto* m = std::get_if<net::SessionRefuse>(&*msg)) {
        auto it = sessions_.find(m->sid);
        // Only the host the session belongs to may refuse it, and only before a tunnel took it.
        if (it != sessions_.end() && it->second.host_id == c->host_id && !it->second.paired) {
          return end_session(m->sid, std::nullopt,
                             text_of(net::ErrorMsg{"busy", m->reason.empty() ? "max_sessions" : m->reason}));
        }
        break;
      }
      if (auto* m = std::get_if<net::Bye>(&*msg)) {
        // Only a host without "multi" has a sid on its control connection; a Bye from another
        // control connection ends nothing and is counted.
        if (c->sid.empty()) break;
        std::string id = c->sid;
        return end_session(id, std::nullopt, text_of(net::PeerGone{m->reason}));
      }
      break;
    case Role::Tunnel:
      if (auto* m = std::get_if<net::Bye>(&*msg))
        return end_session(c->sid, std::nullopt, text_of(net::PeerGone{m->reason}));
      if (std::holds_alternative<net::SessionInfo>(*msg)) return;  // nothing to keep yet
      break;
    case Role::Viewer:
      // The host learns why the viewer left (a "cancelled" request is withdrawn).
      if (auto* m = std::get_if<net::Bye>(&*msg))
        return end_session(c->sid, text_of(net::PeerGone{m->reason}), std::nullopt);
      break;
  }
  ++stats_.dropped_text;
}

void Hub::on_binary(const PeerPtr& p, std::string data) {
  Conn* c = conn(p);
  if (!c) return;
  PeerPtr to;
  if (c->role != Role::None && !c->sid.empty()) {
    auto it = sessions_.find(c->sid);
    if (it != sessions_.end() && it->second.paired)
      to = c->role == Role::Viewer ? it->second.host_side : it->second.viewer;
  }
  if (!to) {
    ++stats_.dropped_binary;
    return;
  }
  ++stats_.forwarded;
  to->send_binary(std::move(data));
}

void Hub::on_close(const PeerPtr& p) {
  auto it = conns_.find(p.get());
  if (it == conns_.end()) return;
  // The entry leaves the map before any session ends, so end_session no longer finds this
  // connection, and the moved copy keeps its role and sid readable.
  Conn c = std::move(it->second);
  conns_.erase(it);
  switch (c.role) {
    case Role::None:
      break;
    case Role::Control: {
      auto h = hosts_.find(c.host_id);
      // A control connection that has been replaced must not take the newer registration offline.
      if (h != hosts_.end() && h->second.control == p) {
        hosts_.erase(h);
        if (host_watch_) host_watch_(c.host_id, false, {});
      }
      // Sessions carried on this connection, or still waiting for its tunnel, end with it.
      std::vector<std::string> gone;
      if (!c.sid.empty()) gone.push_back(c.sid);
      // Only unpaired sessions are collected here: a tunnel that is already attached outlives the
      // control connection. The IDs are copied first because end_session changes the set being
      // walked.
      if (hosts_.find(c.host_id) == hosts_.end())
        if (auto hs = host_sessions_.find(c.host_id); hs != host_sessions_.end())
          for (const auto& sid : hs->second)
            if (auto s = sessions_.find(sid); s != sessions_.end() && !s->second.paired) gone.push_back(sid);
      for (const auto& sid : gone) end_session(sid, std::nullopt, text_of(net::PeerGone{std::nullopt}));
      break;
    }
    case Role::Tunnel:
      end_session(c.sid, std::nullopt, text_of(net::PeerGone{std::nullopt}));
      break;
    case Role::Viewer: {
      auto s = sessions_.find(c.sid);
      // A tunnel not yet attached hears of it when it tries to attach.
      if (s != sessions_.end())
        end_session(c.sid, s->second.paired ? std::optional(text_of(net::PeerGone{std::nullopt})) : std::nullopt,
                    std::nullopt);
      break;
    }
  }
}

void Hub::host_register(Conn& c, const std::string& secret, const std::string& name, bool multi) {
  if (!is_identity(secret) || name.size() > limits_.max_name_bytes) {
    send(c.peer, text_of(net::ErrorMsg{"bad registration", std::nullopt}));
    c.peer->close();
    return;
  }
  std::string hash = sha256_hex(secret);
  auto id = store_.id_for_identity(hash);
  if (!id) {
    send(c.peer, text_of(net::ErrorMsg{"relay storage failed", std::nullopt}));
    c.peer->close();
    return;
  }
  auto h = hosts_.find(*id);
  if (h != hosts_.end() && h->second.control && h->second.control != c.peer) {
    PeerPtr old = h->second.control;
    // The session carried by the old connection cannot move over.
    if (Conn* oc = conn(old); oc && !oc->sid.empty()) {
      std::string sid = oc->sid;
      end_session(sid, std::nullopt, text_of(net::PeerGone{std::nullopt}));
    }
    // With role None, the later on_close of the old connection leaves the new Host entry alone.
    if (Conn* oc = conn(old)) oc->role = Role::None, oc->sid.clear();
    send(old, text_of(net::Replaced{}));
    old->close();
  }
  // Sessions are tied to the host ID, not to the control connection, so pending ones and attached
  // tunnels carry over to the new registration.
  hosts_[*id] = Host{c.peer, hash, multi, ++registrations_};
  c.role = Role::Control;
  c.host_id = *id;
  send(c.peer, text_of(net::Registered{*id}));
  if (host_watch_) host_watch_(*id, true, name);
}

// Only the digits of the ID count, so "123 456" and "123-456" find the same host. When the host is
// offline or busy, the connection stays in role None and may try again until the idle timeout.
void Hub::viewer_connect(Conn& c, const std::string& raw_id, const std::optional<std::string>& token) {
  std::string id;
  for (char ch : raw_id)
    if (ch >= '0' && ch <= '9') id += ch;
  auto h = hosts_.find(id);
  if (h == hosts_.end() || !h->second.control) {
    send(c.peer, text_of(net::ErrorMsg{"offline", std::nullopt}));
    return;
  }
  auto hs = host_sessions_.find(id);
  std::size_t running = hs == host_sessions_.end() ? 0 : hs->second.size();
  // Pending sessions count as running. With the default limit of 20, a "multi" host takes the 20th
  // session at running = 19 and refuses the next; a host without it refuses at running = 1.
  if ((!h->second.multi && running > 0) || running >= limits_.max_sessions_per_host) {
    send(c.peer, text_of(net::ErrorMsg{"busy", std::nullopt}));
    return;
  }
  std::string sid = random_hex(16);
  Session s{id, h->second.identity_hash, c.peer, nullptr, h->second.multi, false, clock_->now(), {}, 0};
  net::Incoming in;
  in.sid = sid;
  in.tunnel = h->second.multi;
  in.client_ip = c.peer->remote_address();
  // An unknown token does not stop the viewer: the host then gets a request without viewer
  // details.
  if (token) {
    if (auto user = store_.user_for_token(*token)) {
      auto known = viewer_lookup_ ? viewer_lookup_(*user) : std::nullopt;
      in.viewer = known ? *known : net::ViewerInfo{true, *user, "", "", std::nullopt};
      s.viewer_name = in.viewer->name.empty() ? in.viewer->email : in.viewer->name;
    }
  }
  s.since_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->wall_now().time_since_epoch()).count();
  if (!h->second.multi) {
    s.host_side = h->second.control;
    s.paired = true;
  }
  // Without a tunnel the control connection carries the session itself, and on_binary, Bye and
  // on_close find it through this sid.
  if (!h->second.multi)
    if (Conn* hc = conn(h->second.control)) hc->sid = sid;
  add_session(sid, s);
  c.role = Role::Viewer;
  c.sid = sid;
  // Before the texts: whatever either side sends after hearing of the session finds the link.
  if (s.paired) link(s.viewer, s.host_side);
  send(h->second.control, text_of(in));
  if (s.paired) send(c.peer, text_of(net::Paired{}));
}

void Hub::add_session(const std::string& sid, Session s) {
  host_sessions_[s.host_id].insert(sid);
  sessions_[sid] = std::move(s);
}

std::vector<Hub::SessionView> Hub::sessions_of(const std::string& host_id) const {
  std::vector<SessionView> out;
  auto hs = host_sessions_.find(host_id);
  if (hs == host_sessions_.end()) return out;
  for (const auto& sid : hs->second)
    if (auto it = sessions_.find(sid); it != sessions_.end())
      out.push_back({it->second.paired ? "live" : "pending", it->second.viewer_name, it->second.since_ms});
  std::sort(out.begin(), out.end(), [](const SessionView& a, const SessionView& b) { return a.since_ms < b.since_ms; });
  return out;
}

void Hub::host_attach(Conn& c, const std::string& secret, const std::string& sid) {
  auto it = sessions_.find(sid);
  // One answer for every refusal, so a stranger learns nothing about which sessions exist.
  if (it == sessions_.end() || !it->second.tunnel || it->second.paired || !is_identity(secret) ||
      !same_hash(sha256_hex(secret), it->second.identity_hash)) {
    send(c.peer, text_of(net::ErrorMsg{"attach refused", std::nullopt}));
    c.peer->close();
    return;
  }
  Session& s = it->second;
  s.host_side = c.peer;
  // From here a second attach with the same sid is refused, and tick no longer expires the
  // session.
  s.paired = true;
  c.role = Role::Tunnel;
  c.sid = sid;
  link(s.viewer, s.host_side);
  send(c.peer, text_of(net::Attached{}));
  send(s.viewer, text_of(net::Paired{}));
}

// sid is taken by value because callers pass the connection's own sid, which is cleared below. A
// second call for the same session finds nothing and returns.
void Hub::end_session(std::string sid, const std::optional<std::string>& to_host,
                      const std::optional<std::string>& to_viewer) {
  auto it = sessions_.find(sid);
  if (it == sessions_.end()) return;
  Session s = std::move(it->second);
  sessions_.erase(it);
  if (auto hs = host_sessions_.find(s.host_id); hs != host_sessions_.end()) {
    hs->second.erase(sid);
    if (hs->second.empty()) host_sessions_.erase(hs);
  }
  if (s.paired && s.host_side && s.viewer) {
    // Both links go before any text or close, so neither side still names the other when it hears
    // of the end.
    s.host_side->set_partner(nullptr);
    s.viewer->set_partner(nullptr);
  }
  if (s.host_side) {
    if (to_host) send(s.host_side, *to_host);
    // The control connection stays open and registered after its session; only the sid is cleared,
    // ready for the next viewer.
    if (!s.tunnel)
      if (Conn* hc = conn(s.host_side); hc && hc->sid == sid) hc->sid.clear();
    if (s.tunnel) {
      if (Conn* hc = conn(s.host_side)) hc->role = Role::None, hc->sid.clear();
      s.host_side->close();
    }
  }
  if (s.viewer) {
    if (to_viewer) send(s.viewer, *to_viewer);
    if (Conn* vc = conn(s.viewer)) vc->role = Role::None, vc->sid.clear();
    s.viewer->close();
  }
}

void Hub::tick() {
  auto now = clock_->now();
  std::vector<std::string> expired;
  for (auto& [sid, s] : sessions_)
    if (!s.paired && now - s.created > limits_.pending_timeout) expired.push_back(sid);
  // The expired IDs are gathered first, since end_session erases from sessions_ and would
  // invalidate the loop above.
  for (const auto& sid : expired) end_session(sid, std::nullopt, text_of(net::ErrorMsg{"timeout", std::nullopt}));
  std::vector<PeerPtr> idle;
  for (auto& [_, c] : conns_)
    if (c.role == Role::None && now - c.opened > limits_.idle_timeout) idle.push_back(c.peer);
  // Resetting opened gives the connection another idle_timeout to go down; otherwise each tick
  // would ask for the close again.
  for (auto& p : idle) {
    // Closed at once; on_close follows when the connection is down.
    if (Conn* c = conn(p)) c->opened = now;
    p->close();
  }
}

}  // namespace relay
