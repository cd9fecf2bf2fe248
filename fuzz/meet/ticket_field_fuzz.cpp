// The "ticket" field of a control answer, as the controller opens it: with a meeting
// key only a text sealed under it for these two participants opens, and never crashes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "meet/control/ticket_seal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string field(reinterpret_cast<const char*>(data), size);
  meetcontrol::MeetingKey key;
  key.fill(0x5a);
  if (meetcontrol::ticket_from_wire(key, 7, 9, field)) {
    // Forging a sealed ticket without the key is out of reach; a hit means the opener is broken.
    __builtin_trap();
  }
  if (meetcontrol::ticket_from_wire(std::nullopt, 7, 9, field) != field) __builtin_trap();
  const std::string sealed = meetcontrol::seal_ticket(key, 7, 9, field);
  if (meetcontrol::open_ticket(key, 7, 9, sealed) != field) __builtin_trap();
  return 0;
}
