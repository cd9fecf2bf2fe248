// Scheduling of threads: nice levels per thread id, round-robin real-time
// priority, and the thread ids of this process. Errors are errno values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

using Tid = int32_t;

Tid current_tid();
// Thread ids of this process (from /proc/self/task).
std::vector<Tid> process_tids();
// Sets the nice level of one thread; 0 or an errno value.
int set_thread_nice(Tid tid, int nice);
// The calling thread onto SCHED_RR at this priority; 0 or an errno value.
int set_current_realtime(int priority);
// The calling thread back onto the normal time-sharing policy; 0 or an errno value.
int set_current_timeshare();
bool current_is_realtime();
// "<system text> (0x8007XXXX)": errno in the form of a Win32 HRESULT; 0 stays 0.
std::string errno_text(int err);

}  // namespace platform
