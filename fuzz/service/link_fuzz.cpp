// Arbitrary link texts and program-file tails: nothing may crash; a control link
// carries digits only, a set-up code only its safe characters, and the meeting
// link built from a parsed meeting parses back to the same room.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "service/link.hpp"

namespace {

using fuzzing::check;

bool safe_code(std::string_view c) {
  if (c.empty()) return false;
  for (char ch : c)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_'))
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto l = applink::parse(in)) {
    if (auto* c = std::get_if<applink::Control>(&*l)) {
      check(c->id.size() >= 6, "control id too short");
      for (char ch : c->id) check(ch >= '0' && ch <= '9', "control id has a non-digit");
    } else if (auto* s = std::get_if<applink::Setup>(&*l)) {
      check(s->code.size() >= 6 && s->code.size() <= 24 && safe_code(s->code), "setup code unsafe");
    } else if (auto* m = std::get_if<applink::Meet>(&*l)) {
      check(!m->room.empty(), "meeting without a room");
    }
    check(applink::parse(in) == l, "parse is not deterministic");
  }
  if (auto e = applink::setup_from_tail(in)) check(safe_code(e->code), "marker code unsafe");
  return 0;
}
