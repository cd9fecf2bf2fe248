// Scheduling priority of media threads and the process's raised priority class.
#pragma once

#include <string_view>

namespace threadprio {

enum class ThreadClass { Audio, Background, Video };

std::string_view class_name(ThreadClass c);

// Sets the calling thread's priority for its class; never fails towards the caller
// (failures go to standard error or, for the camera's real-time request, the debug log once).
void raise_current_thread(ThreadClass c);

// One counted hold (true) or release (false) of the raised process priority class:
// the first hold raises it, the last release restores it; a release without a hold
// is ignored. OD_NO_PRIO_CLASS keeps the counting but never touches the class.
void hold_process_priority(bool raise);

// For tests: the current hold count and whether the class is raised now.
int holder_count();
bool process_class_raised();

}  // namespace threadprio
