/*
 * Joins an error's texts outermost first: cause "c" with contexts "a", then "b", prints as "b: a:
 * c".
 */
#include "base/result.hpp"

namespace base {

std::string Error::text() const {
  std::string out;
  for (auto it = context.rbegin(); it != context.rend(); ++it) {
    out += *it;
    out += ": ";
  }
  out += cause;
  return out;
}

}  // namespace base
