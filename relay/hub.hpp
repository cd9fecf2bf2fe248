// Pairing of hosts and viewers on /vn/ws. Runs one call at a time; every message it
// gets comes from the network and may be anything.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.hpp"
#include "net/relay_msg.hpp"
#include "relay/store.hpp"

namespace relay {

// One WebSocket connection as the hub sees it.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void send_text(std::string text) = 0;
  virtual void send_binary(std::string data) = 0;
  // Closes once everything queued before is written.
  virtual void close() = 0;
  virtual std::string remote_address() const = 0;
  // The other end of this connection's paired session, told when the session pairs and
  // (as null) when it ends. A connection that carries its binary messages to the partner
  // itself, without on_binary, must deliver only while each names the other; one that
  // ignores this leaves forwarding to on_binary.
  virtual void set_partner(const std::shared_ptr<Peer>& to) { (void)to; }
};
using PeerPtr = std::shared_ptr<Peer>;

struct HubLimits {
  std::chrono::milliseconds pending_timeout{30'000};  // incoming without host_attach
  std::chrono::milliseconds idle_timeout{60'000};     // a connection that never says who it is
  std::size_t max_sessions_per_host = 20;
  std::size_t max_name_bytes = 256;
};

struct HubStats {
  uint64_t dropped_text = 0;    // unparsable, unknown or out of place
  uint64_t dropped_binary = 0;  // binary outside a paired session
  uint64_t forwarded = 0;
};

class Hub {
 public:
  Hub(Store& store, std::shared_ptr<base::Clock> clock, HubLimits limits = {});

  void on_open(const PeerPtr& p);
  void on_text(const PeerPtr& p, std::string_view text);
  void on_binary(const PeerPtr& p, std::string data);
  void on_close(const PeerPtr& p);
  // Ends pending sessions and silent connections whose time is up.
  void tick();

  std::size_t online_hosts() const { return hosts_.size(); }
  bool host_online(const std::string& id) const { return hosts_.count(id) != 0; }
  // The number of the host's registration that is online now (every registration gets a
  // new one), none while it is offline: a connection that took over tells from the one before.
  std::optional<uint64_t> host_registration(const std::string& id) const {
    auto it = hosts_.find(id);
    if (it == hosts_.end()) return std::nullopt;
    return it->second.registration;
  }
  // One text on a host's control connection; false when the host is not online.
  bool notify_host(const std::string& id, std::string text) {
    auto it = hosts_.find(id);
    if (it == hosts_.end()) return false;
    send(it->second.control, std::move(text));
    return true;
  }
  // Told when a host registers (online, its name) and when its control connection ends.
  void watch_hosts(std::function<void(const std::string& id, bool online, const std::string& name)> f) {
    host_watch_ = std::move(f);
  }
  std::size_t session_count() const { return sessions_.size(); }
  const HubStats& stats() const { return stats_; }

  // What a host is told about the account behind a viewer's token.
  using ViewerLookup = std::function<std::optional<net::ViewerInfo>(const std::string& user)>;
  void set_viewer_lookup(ViewerLookup f) { viewer_lookup_ = std::move(f); }
  struct SessionView {
    std::string state;  // "live" once paired, else "pending"
    std::string name;   // the viewer's account name, empty without one
    int64_t since_ms = 0;
  };
  std::vector<SessionView> sessions_of(const std::string& host_id) const;

 private:
  enum class Role { None, Control, Tunnel, Viewer };
  struct Conn {
    PeerPtr peer;
    Role role = Role::None;
    std::string host_id;  // control
    std::string sid;      // tunnel and viewer; on a control connection the session it carries
    base::Clock::time_point opened;
  };
  struct Host {
    PeerPtr control;
    std::string identity_hash;
    bool multi = false;
    uint64_t registration = 0;
  };
  struct Session {
    std::string host_id;
    std::string identity_hash;
    PeerPtr viewer;
    PeerPtr host_side;  // the tunnel, or the control connection without "multi"
    bool tunnel = false;
    bool paired = false;
    base::Clock::time_point created;
    std::string viewer_name;
    int64_t since_ms = 0;
  };

  void host_register(Conn& c, const std::string& secret, const std::string& name, bool multi);
  void viewer_connect(Conn& c, const std::string& id, const std::optional<std::string>& token);
  void host_attach(Conn& c, const std::string& secret, const std::string& sid);
  // Removes a session; the texts go to each side first (a tunnel and the viewer are closed after it).
  void end_session(std::string sid, const std::optional<std::string>& to_host,
                   const std::optional<std::string>& to_viewer);
  void send(const PeerPtr& p, std::string text);
  // Tells both ends of a session that just paired about each other.
  static void link(const PeerPtr& a, const PeerPtr& b);
  Conn* conn(const PeerPtr& p);

  Store& store_;
  std::shared_ptr<base::Clock> clock_;
  HubLimits limits_;
  HubStats stats_;
  std::unordered_map<Peer*, Conn> conns_;
  void add_session(const std::string& sid, Session s);
  // Every message looks its session up: hashed, not walked.
  std::unordered_map<std::string, Host> hosts_;        // by ID, online hosts only
  uint64_t registrations_ = 0;
  std::unordered_map<std::string, Session> sessions_;  // by sid
  std::unordered_map<std::string, std::unordered_set<std::string>> host_sessions_;  // host ID -> sids
  std::function<void(const std::string&, bool, const std::string&)> host_watch_;
  ViewerLookup viewer_lookup_;
};

}  // namespace relay
