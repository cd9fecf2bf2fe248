/*
 * Chooses each public key at the moment it is asked for, so a setter call or a changed environment
 * variable affects the next lookup; one mutex guards both overrides.
 */
#include "security/relay_keys.hpp"

#include <mutex>

#include "base/files.hpp"

namespace crypto {
namespace {

std::mutex g_mu;
std::optional<std::string> g_org, g_release;

// A set value wins as it stands, even if empty, while a blank environment variable counts as
// absent.
std::string pick(const std::optional<std::string>& set, const char* env, std::string_view def) {
  if (set) return *set;
  if (auto v = base::env(env); v && !base::trim(*v).empty()) return std::string(base::trim(*v));
  return std::string(def);
}

}  // namespace

std::string org_ticket_key_hex() {
  std::lock_guard lk(g_mu);
  return pick(g_org, "VN_ORG_TICKET_KEY", kDefaultOrgTicketKey);
}

std::string tunnel_release_key_hex() {
  std::lock_guard lk(g_mu);
  return pick(g_release, "VN_TUNNEL_RELEASE_KEY", kDefaultTunnelReleaseKey);
}

void set_org_ticket_key(std::optional<std::string> hex) {
  std::lock_guard lk(g_mu);
  g_org = std::move(hex);
}

void set_tunnel_release_key(std::optional<std::string> hex) {
  std::lock_guard lk(g_mu);
  g_release = std::move(hex);
}

}  // namespace crypto
