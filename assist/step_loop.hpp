// One run of the assistant: step after step, the picture and the conversation go
// to the relay's assistant service and the one action it answers is carried out.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace assist {

class CorvoAssistant;

inline constexpr int kMaxStepsPerRun = 40;
inline constexpr size_t kHistoryKept = 60;
inline constexpr size_t kResultChars = 12000;
inline constexpr size_t kOutputLineChars = 160;

// Returns when the run ends: done or ask, an alert, stop, the session's end, or 40 actions.
void run(CorvoAssistant& a);
// The first `max` characters of a UTF-8 text.
std::string first_chars(std::string_view s, size_t max);

}  // namespace assist

namespace app_assist {

// The runner thread's body: one run, then the view is reset.
void run_assistant(const std::shared_ptr<assist::CorvoAssistant>& a);

}  // namespace app_assist
