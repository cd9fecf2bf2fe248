#include "assist/assistant.hpp"

namespace assist {

AssistantFactory& assistant_factory() {
  static AssistantFactory f;
  return f;
}

void post_log(const std::string&, const std::vector<std::string>&) {}

}  // namespace assist
