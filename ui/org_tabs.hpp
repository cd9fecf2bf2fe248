// The organisation page's admin tabs for set-up codes and the audit log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ui/org_page.hpp"

namespace app_org {

// "device.enroll" -> "PC eingerichtet" ...; an unknown action as it stands.
std::string audit_action_label(std::string_view action);
// The e-mail (cleaned), else "#" and the user number, else "der PC selbst".
std::string audit_who(const Json& entry);
// The first 90 characters of the detail, cleaned.
std::string audit_detail(const Json& entry);
// "{uses} / {max}" with "∞" for a max of 0.
std::string uses_text(uint64_t uses, uint64_t max_uses);
// The "how many PCs" field's value kept within 0..25.
uint32_t clamp_count(int64_t value);

void audit_tab(const PageState& page);
void setup_tab(PageState& page, Actions& actions);
// The CreateSetupCode action: the body, or the refusal for the notice line.
std::variant<Json, std::string> setup_request(const SetupForm& form);

}  // namespace app_org
