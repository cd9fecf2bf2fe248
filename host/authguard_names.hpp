// Names shown for a viewer: taken from tickets and identities the relay hands
// on, so control and invisible formatting characters are dropped and the length capped.
#pragma once

#include <string>
#include <string_view>

namespace authguard {

// At most 48 kept characters, trimmed.
std::string clean_name(std::string_view text);
// "Corvo" or "Corvo – {base}", where base is the identity label or the ticket name.
std::string corvo_display_name(std::string_view identity_label, std::string_view ticket_name);

}  // namespace authguard

namespace hostside {
// As authguard::clean_name with at most 96 kept characters.
std::string clean_text(std::string_view text);
}  // namespace hostside
