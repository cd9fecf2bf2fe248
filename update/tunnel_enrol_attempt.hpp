// The enrol step of the auto-enrol job: expiry, due time, one attempt with its
// lines, and the job's end or its next try with back-off.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "update/tunnel_autoenrol.hpp"

namespace setup_service {

// How the enrol step left the job.
enum class StepEnd { Pending, Enrolled, EnrolledInactive, GivenUp, Expired, Discarded };
StepEnd enrol_step(AutoEnrolState& s, const AutoEnrolWorld& w);
AttemptOutcome confirm_earlier_enrol(AutoEnrolState& s, const AutoEnrolWorld& w, uint32_t attempts,
                                     std::string_view note);
// Waits until state.json (read by `read_state`) carries the id's digits: 90 reads, `pause` after each miss.
Status wait_for_published_id(const std::string& id, const std::function<std::optional<std::string>()>& read_state,
                             const std::function<void()>& pause);
struct EnrolRun {
  std::string output;
  bool active = false;
};
Result<EnrolRun> run_enrol(const std::string& token, bool rekey,
                           const std::function<Result<TunnelRun>(const std::vector<std::string>&)>& run);

}  // namespace setup_service
