// The loopback listener's request handling, the setup-code answers and the setup
// job reader must never crash on any input; an accepted job reads the same after
// it is written out again.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "account/browser_login.hpp"
#include "account/setup_codes.hpp"
#include "account/setup_job.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
#if defined(READ_CALLBACK)
  auto a = browser_login::answer_callback(text, "state-123", "de");
  if (a.status.empty()) std::abort();
#elif defined(READ_SETUP_CODES)
  (void)account::create_outcome(200, text);
  (void)account::inbox_outcome(200, text);
  (void)account::read_setup_tunnel(text);
#elif defined(READ_SETUP_JOB)
  if (auto job = setup_service::parse_job(text)) {
    auto again = setup_service::parse_job(setup_service::job_text(*job));
    if (!again || again->code != job->code || again->name != job->name || again->consent != job->consent ||
        again->at != job->at) {
      std::fputs("setup job changed on a round trip\n", stderr);
      std::abort();
    }
  }
#endif
  return 0;
}
