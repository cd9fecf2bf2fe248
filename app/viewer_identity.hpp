// Who asks to connect, as the confirmation shows, stores and logs it. Every text
// came from the other side or the relay: it is cleaned before it is shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace account {

struct ViewerIdentity {
  std::string name, email, org_name;
  uint32_t org = 0;
  bool verified = false;
  bool operator==(const ViewerIdentity&) const = default;

  // Compact JSON with the keys name, email, org_name, org, verified in this order.
  std::string serialize() const;
  // Every key optional; a repeated key, a wrong type or anything but an object fails.
  static Result<ViewerIdentity> deserialize(std::string_view json_text);

  // The "viewer" object of a relay message; none unless the relay vouches for it
  // (verified is the JSON value true) and a name or an e-mail address is left after cleaning.
  static std::optional<ViewerIdentity> from_message(const nlohmann::json& message);
  static ViewerIdentity cleaned(const ViewerIdentity& id);
  static ViewerIdentity self_named(std::string_view text);
  // The name, else the e-mail address, else "Unbekannter Benutzer".
  static std::string display_name(const ViewerIdentity& id);
  static std::string describe(const ViewerIdentity& id);
  // "{} <{}>" with name and e-mail when both are set, else whichever is set.
  static std::string label(const ViewerIdentity& id);
  // The e-mail address, else the quoted name, else "unknown", with "(verified)" or
  // "(unverified)", for log lines.
  static std::string log_label(const ViewerIdentity& id);
};

// Without control, invisible and direction characters, cut after `limit` kept
// characters, white space trimmed from both ends.
std::string clean_identity_text(std::string_view text, size_t limit);

}  // namespace account
