// A property a fuzz target checks: a violation aborts, so libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzing {

// `detail` (what the input became, say) follows the property's name.
[[noreturn]] inline void fail(const char* what, const std::string& detail = {}) {
  if (detail.empty()) std::fprintf(stderr, "violated: %s\n", what);
  else std::fprintf(stderr, "violated: %s: %s\n", what, detail.c_str());
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

}  // namespace fuzzing
