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
// A thread's own level, kept under the process-wide offset of a raised priority class
// (as a thread's priority on Windows is relative to its process's class): the thread
// gets level + offset, and keeps its level when the offset changes. 0 or an errno value.
int set_thread_level(Tid tid, int level);
// Moves every thread of the process to the new offset: its own level, or for a thread
// that never set one (a library's thread) its present nice less the old offset. The
// first errno value, or 0.
int set_level_offset(int offset);
// The calling thread onto SCHED_RR at this priority; 0 or an errno value.
int set_current_realtime(int priority);
// The calling thread back onto the normal time-sharing policy; 0 or an errno value.
int set_current_timeshare();
bool current_is_realtime();
// "<system text> (0x8007XXXX)": errno in the form of a Win32 HRESULT; 0 stays 0.
std::string errno_text(int err);

}  // namespace platform
