// The catalogue's blocking HTTP exchanges: statuses are returned, not errors,
// the body is capped, and the ETag of the answer is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace bgeffect::catalog {

struct HttpAnswer {
  long status = 0;
  std::string body;
  std::optional<std::string> etag;  // visible ASCII only
};

struct HttpCall {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> post_body;  // JSON; GET without
  uint64_t max_body = 1u << 20;
};

Result<HttpAnswer> http_exchange(const HttpCall& call);

// The services' base (VN_MEET, else the relay's host); trailing "/" removed.
std::string relay_base_trimmed();
// A bearer token may only travel encrypted, or to this machine.
bool token_may_go_to(const std::string& base);

}  // namespace bgeffect::catalog
