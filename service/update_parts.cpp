/*
 * Holds the single UpdateParts, created empty on the first call.
 */
#include "service/update_parts.hpp"

namespace service {

UpdateParts& update_parts() {
  static UpdateParts parts;
  return parts;
}

}  // namespace service
