// The reader of the relay's step answers: any body under any status gives an
// answer or an alert, and an answer's action is an object.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "assist/step_text.hpp"
#include "base/json.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  unsigned status = data[0] < 128 ? 200 : 400 + data[0] % 200;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto r = assist::read_step_answer(status, body);
  if (auto* a = std::get_if<assist::StepAnswer>(&r)) {
    fuzzing::check(status == 200, "only 200 gives an answer");
    fuzzing::check(nlohmann::json::parse(a->action_json, nullptr, false).is_object(), "the action is an object");
    (void)assist::action_label(a->type, a->action_json);
  } else {
    fuzzing::check(!std::get<assist::StepAlert>(r).text.empty(), "an alert has a text");
  }
  return 0;
}
