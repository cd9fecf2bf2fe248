#include "app/program_info.hpp"

#include <cstdlib>

#include "base/utf8.hpp"

namespace main {

std::string relay_url_from_env() {
  const char* v = std::getenv("VN_RELAY");
  if (!v || !base::is_valid_utf8(v)) return std::string(kBuiltinRelayUrl);
  return v;
}

}  // namespace main
