// The relay API call the JSON helpers take: the account token as a Bearer
// header, and the body of a refusal kept so its "error" text reaches the user.
#pragma once

#include "app/json_access.hpp"

namespace account {

// A main::RelayApiCall over the blocking HTTP client.
main::RelayApiCall relay_call();

}  // namespace account
