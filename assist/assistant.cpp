/*
 * Keeps the process-wide assistant factory, which is built empty on first use.
 */
#include "assist/assistant.hpp"

namespace assist {

AssistantFactory& assistant_factory() {
  static AssistantFactory f;
  return f;
}

}  // namespace assist
