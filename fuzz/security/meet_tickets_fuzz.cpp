/*
 * Feeds the input to the ticket list parser, the label cleaner and the digest. The initializer,
 * which libFuzzer runs once before the first input, points settings and home at folders named
 * after the process id. The parser gets a fixed time, so results don't depend on the clock.
 */
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "security/meet_ticket.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string root = "/tmp/od-fuzz-tickets-" + std::to_string(::getpid());
  ::setenv("VN_CONFIG", (root + "/config").c_str(), 1);
  ::setenv("HOME", (root + "/home").c_str(), 1);
  ::unsetenv("ProgramData");
  ::setenv("VN_REGISTRY_ROOT", (root + "/reg").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)meetticket::parse_tickets(text, 1'700'000'000);
  (void)meetticket::clean_label(text);
  (void)meetticket::ticket_digest(text);
  return 0;
}
