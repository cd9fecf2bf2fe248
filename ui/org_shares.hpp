// The shares tab of admins: every share of the organisation, the box of shares
// whose creator is no longer an admin, and the installers' rights.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ui/org_page.hpp"

namespace app_org {

struct SharesView {
  std::vector<const Json*> ordinary, orphaned, installers;
  std::vector<uint64_t> creators;  // of the orphaned shares, ascending, once each
};
SharesView shares_view(const std::vector<Json>& shares);
// "Gruppe {name}" / "PC {id}", with " (weitergegeben)" for a share passed on.
std::string share_what(const Json& share);
// "Organisation Nr. {n}", else the e-mail (cleaned), else "#" and the number.
std::string share_to(const Json& share);

void shares_tab(PageState& page, Actions& actions);
// The TransferShares action: one Post per creator, or the refusal text.
std::variant<std::vector<Post>, std::string> transfer_posts(std::string_view email, const std::vector<uint64_t>& ids);

}  // namespace app_org
