/*
 * Replaces, removes and names the entries of a grant list; the functions take the bare vector and
 * do no locking themselves.
 */
#include "meet/control/grants.hpp"

#include <algorithm>

#include "base/bytes.hpp"
#include "security/random.hpp"

namespace meetcontrol {

std::optional<std::string> set_grant(std::vector<Grant>& grants, uint64_t participant, std::string text,
                                     base::Clock::time_point at) {
  std::optional<std::string> old;
  auto it = std::find_if(grants.begin(), grants.end(), [&](const Grant& g) { return g.participant == participant; });
  if (it != grants.end()) {
    if (it->text != text) old = it->text;
    // Erasing and appending moves the renewed grant to the end of the list and starts it afresh,
    // not live and with no unmatched_since.
    grants.erase(it);
  }
  grants.push_back(Grant{std::move(text), at, std::nullopt, participant, false});
  return old;
}

std::vector<Grant> take_grants(std::vector<Grant>& grants, bool only_participant, uint64_t participant) {
  std::vector<Grant> taken, kept;
  // Each grant is moved into exactly one list, which then replaces the original.
  for (auto& g : grants) (!only_participant || g.participant == participant ? taken : kept).push_back(std::move(g));
  grants = std::move(kept);
  return taken;
}

std::string new_control_id() { return "rtc-" + base::hex_encode(crypto::random_bytes(9)); }

bool is_control_id(const std::string& text) { return text.starts_with("rtc-"); }

}  // namespace meetcontrol
