// Control events from the meeting server, as the controlled PC's converter sees them:
// whatever converts must lie inside the ranges the input executor is given.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "meet/control/steuer.hpp"

// Gives the whole input to the converter as one event text and checks the result by its kind.
// Refused text ends the run. A protocol message must be one of the kinds tested here, with its
// numbers in range, while among the notices only Fallback has a bound to check.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto c = meetsteuer::convert_event_text(in);
  if (!c) return 0;
  if (const auto* msg = std::get_if<proto::Msg>(&*c)) {
    if (const auto* m = std::get_if<proto::MouseMove>(msg)) {
      if (m->x < 0 || m->x > 10000 || m->y < 0 || m->y > 10000) __builtin_trap();
    } else if (const auto* b = std::get_if<proto::MouseButton>(msg)) {
      if (b->button > 4) __builtin_trap();
    } else if (const auto* w = std::get_if<proto::Wheel>(msg)) {
      if (w->lines < -20 || w->lines > 20) __builtin_trap();
    } else if (const auto* k = std::get_if<proto::Key>(msg)) {
      if (k->code > 0x10FFFF) __builtin_trap();
    } else if (const auto* v = std::get_if<proto::KeyVk>(msg)) {
      if (v->vk < 1 || v->vk > 254) __builtin_trap();
    } else if (const auto* s = std::get_if<proto::Special>(msg)) {
      if (s->code < 1 || s->code > 6) __builtin_trap();
    } else if (!std::holds_alternative<proto::Clipboard>(*msg)) {
      // A message kind without a branch above, such as MouseDelta, traps, so a newly converted
      // kind needs its own range check here.
      __builtin_trap();
    }
  } else if (const auto* f = std::get_if<meetsteuer::notice::Fallback>(&std::get<meetsteuer::ControlNotice>(*c))) {
    // A UTF-8 character takes up to four bytes, so the byte size may reach four times the limit.
    if (f->why.size() > 4 * meetsteuer::kFallbackWhyMax) __builtin_trap();
  }
  return 0;
}
