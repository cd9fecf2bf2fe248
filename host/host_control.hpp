// The host's link to the relay: the relay task keeps one control connection
// after the other for the life of the process, registers the PC, publishes its
// ID and link state, and for each incoming request opens a session tunnel or
// carries the session itself. Everything read from the relay is untrusted.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/host_state.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "net/relay_msg.hpp"

namespace hostside {

struct HostLinkConfig {
  std::string secret;  // the machine identity
  std::shared_ptr<app_core::HostState> shared;
  bool is_agent = false;
  std::shared_ptr<base::Clock> clock = base::system_clock();
  // Tells "no internet" from "relay unreachable" after a failure; true when any public host answered.
  std::function<bool()> internet_probe;
  // Asked after a replacement whether the service took over (none: never).
  std::function<bool()> service_running;
  // Called after each registration has stored the ID (a waiting set-up job may now run).
  std::function<void()> on_registered;
  // True while no other program of this PC hosts the same identity; asked before each
  // connection, so two programs never push each other off the relay (none: always true).
  std::function<bool()> claim_identity;
};

// How a control connection ended with an error: the loop waits for the service only
// after a replacement.
enum class LinkEnd { Failed, Replaced };
struct LinkError {
  LinkEnd kind = LinkEnd::Failed;
  base::Error error;
};
using LinkStatus = std::expected<void, LinkError>;

// The claim_identity of a real host: a named mutex of this user per identity (named by
// its digest, never by the secret), held from the first success until the process ends.
// A mutex that cannot be made at all never keeps the host off the relay.
std::function<bool()> identity_claim(std::string_view secret);

// Running session tunnels of the process.
extern std::atomic<int64_t> tunnel_count;

// Relay task; returns only when the service took over after a replacement.
void relay_host_loop(HostLinkConfig cfg);
// relay_host_loop on a detached thread of its own.
void spawn_relay_host_loop(HostLinkConfig cfg);
// One connection from opening to end; an error value carries the reason.
LinkStatus control_connection(const HostLinkConfig& cfg);
std::string signal_tunnel_check();
std::filesystem::path tunnel_check_flag_path();

// TCP to two public anycast hosts on port 443, 2 s each.
bool probe_internet();

// Ping interval and silence limit (VN_PING_SEK, VN_STILL_SEK).
std::chrono::seconds ping_interval();
std::chrono::seconds silence_limit();

// The viewer's address of an incoming request: client_ip, else from, cleaned, at most 64 characters.
std::string incoming_address(const net::Incoming& in);

}  // namespace hostside
