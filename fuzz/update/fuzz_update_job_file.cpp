// Arbitrary tunnel-enrol.job texts: nothing may crash, and a job the strict reader
// takes survives its own written form unchanged.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "update/tunnel_job_file.hpp"

using fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto job = setup_service::parse_job_file(text);
  if (!job) return 0;
  check(!job->id.empty(), "a read job names its PC");
  check(job->exp > job->claimed_at, "a read job expires after its claim");
  auto again = setup_service::parse_job_file(setup_service::job_file_text(*job, job->token));
  check(again.has_value(), "the written form is readable");
  check(*again == *job, "the written form reads back");
  return 0;
}
