// Arbitrary relay answers to the pending query: nothing may crash, a token comes
// trimmed and never empty, and "not enrolled" only answers a request with a pin.
#include <cstdint>
#include <string_view>

#include "base/files.hpp"
#include "fuzz/fuzz_check.hpp"
#include "update/tunnel_pending.hpp"

using fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint16_t status = uint16_t(data[0] % 4 == 0 ? 200 : data[0] % 4 == 1 ? 204 : 100 + data[1] * 2);
  const bool pin_sent = data[2] & 1;
  std::string_view body(reinterpret_cast<const char*>(data + 3), size - 3);
  auto a = setup_service::read_pending_answer(status, body, pin_sent);
  if (!a) {
    check(!a.error().text().empty(), "an error has a text");
    return 0;
  }
  using Kind = setup_service::PendingEnrol::Kind;
  if (a->kind == Kind::Nothing) check(status == 204, "nothing only for 204");
  if (a->kind == Kind::NotEnrolled) check(pin_sent, "not enrolled only after a pin");
  if (a->kind == Kind::Token) check(a->token.has_value(), "a token answer has its token");
  if (a->token) {
    check(!a->token->empty(), "no empty token");
    check(base::trim(*a->token) == *a->token, "the token is trimmed");
  }
  return 0;
}
