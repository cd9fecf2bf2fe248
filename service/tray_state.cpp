/*
 * Creates the shared State on the first call, thread-safely.
 */
#include "service/tray_state.hpp"

namespace tray {

State& state() {
  static State s;
  return s;
}

}  // namespace tray
