// Typed members of a relay answer for the strict readers: a missing member keeps
// the default, a member of another type (or a number out of range) is an error.
// Included by .cpp files only.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"

namespace account {

inline Status text_member(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end()) return base::ok();
  if (!it->is_string()) return base::fail(std::string(key) + ": not a text");
  out = it->get<std::string>();
  return base::ok();
}

inline Status flag_member(const nlohmann::json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end()) return base::ok();
  if (!it->is_boolean()) return base::fail(std::string(key) + ": not a flag");
  out = it->get<bool>();
  return base::ok();
}

// Non-negative whole JSON numbers only; a 32-bit member refuses 2^32 and above.
template <class N>
Status number_member(const nlohmann::json& j, const char* key, N& out) {
  auto it = j.find(key);
  if (it == j.end()) return base::ok();
  if (!it->is_number_unsigned() || it->template get<uint64_t>() > std::numeric_limits<N>::max())
    return base::fail(std::string(key) + ": not an unsigned " + (sizeof(N) == 4 ? "32" : "64") + "-bit number");
  out = N(it->template get<uint64_t>());
  return base::ok();
}

}  // namespace account
