// od-relay's STUN responder option, read apart from the server's own options.
#pragma once

#include <optional>
#include <string>

#include "base/result.hpp"

namespace relay {

// Takes every "--stun HOST:PORT" out of argv (argc shrinks; the last one counts)
// and gives the address; none when the option is absent.
Result<std::optional<std::string>> take_stun_option(int& argc, char** argv);

}  // namespace relay
