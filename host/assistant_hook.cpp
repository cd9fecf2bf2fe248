/*
 * Holds one process-wide callback, created on first use, that the setter replaces and the getter
 * returns by reference.
 */
#include "host/assistant_hook.hpp"

namespace hostside {

namespace {

AssistantServer& server() {
  static AssistantServer s;
  return s;
}

}  // namespace

void set_assistant_server(AssistantServer serve) { server() = std::move(serve); }

const AssistantServer& assistant_server() { return server(); }

}  // namespace hostside
