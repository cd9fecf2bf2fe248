// The strict readers of relay answers must never crash, and what they accept
// must read the same again after writing it out (where a writer exists).
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "account/device_sync.hpp"
#include "account/org_api.hpp"
#include "account/setup_claim.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
#if defined(READ_SYNC_REPLY)
  auto r = account::parse_sync_reply(text);
  if (r) {
    auto again = account::parse_sync_reply(account::sync_body(r->devices));
    fuzzing::check(again && again->devices == r->devices, "device list changed on a round trip");
  }
#elif defined(READ_SETUP_INBOX)
  (void)org::parse_setup_inbox(text);
#elif defined(READ_SETUP_CLAIM)
  (void)account::parse_setup_claim_reply(text);
#elif defined(READ_ORG_STATUS)
  (void)account::parse_org_status(text);
#endif
  return 0;
}
