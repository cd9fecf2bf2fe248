/*
 * Sets how the kernel schedules this process's threads. Levels per thread and one process-wide
 * offset share a mutex; a thread's nice value is their sum, so a new offset means walking the
 * thread ids again. The real-time calls act on the calling thread alone and leave that table
 * untouched.
 */
#include "platform/thread_sched.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <cstdio>
#include <map>
#include <mutex>

namespace platform {

Tid current_tid() { return Tid(gettid()); }

std::vector<Tid> process_tids() {
  std::vector<Tid> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    try {
      out.push_back(Tid(std::stol(e.path().filename().string())));
    } catch (...) {
    }
  }
  return out;
}

int set_thread_nice(Tid tid, int nice) {
  // On Linux, PRIO_PROCESS with a thread id changes that one thread, not the whole process.
  if (setpriority(PRIO_PROCESS, id_t(tid), nice) != 0) return errno ? errno : EPERM;
  return 0;
}

namespace {

std::mutex g_levels_mutex;  // the levels and the offset, and every change of them
std::map<Tid, int> g_levels;
int g_offset = 0;

}  // namespace

int set_thread_level(Tid tid, int level) {
  std::lock_guard l(g_levels_mutex);
  g_levels[tid] = level;
  return set_thread_nice(tid, level + g_offset);
}

int set_level_offset(int offset) {
  std::lock_guard l(g_levels_mutex);
  int first = 0;
  std::map<Tid, int> alive;
  for (auto tid : process_tids()) {
    auto it = g_levels.find(tid);
    int level;
    if (it != g_levels.end()) {
      level = it->second;
    } else {
      // -1 is also a valid nice value, so errno is cleared first to tell it from a failure.
      errno = 0;
      const int now = getpriority(PRIO_PROCESS, id_t(tid));
      if (now == -1 && errno != 0) continue;  // ended meanwhile
      // With an old offset of -5 and a present nice of -2 the level is 3, so g_offset must still
      // hold the old value here.
      level = now - g_offset;
    }
    alive[tid] = level;
    int err = set_thread_nice(tid, level + offset);
    if (err == ESRCH) continue;  // ended meanwhile
    if (err != 0 && first == 0) first = err;
  }
  g_levels = std::move(alive);  // forget ended threads
  g_offset = offset;
  return first;
}

int set_current_realtime(int priority) {
  sched_param p{};
  p.sched_priority = priority;
  if (sched_setscheduler(0, SCHED_RR, &p) != 0) return errno ? errno : EPERM;
  return 0;
}

int set_current_timeshare() {
  sched_param p{};
  // SCHED_OTHER accepts only priority 0, which the zeroed p supplies.
  if (sched_setscheduler(0, SCHED_OTHER, &p) != 0) return errno ? errno : EPERM;
  return 0;
}

bool current_is_realtime() { return sched_getscheduler(0) == SCHED_RR; }

std::string errno_text(int err) {
  uint32_t hr = err == 0 ? 0u : (0x80070000u | (uint32_t(err) & 0xFFFFu));
  char buf[256];
  const char* msg = strerror_r(err, buf, sizeof buf);
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", unsigned(hr));
  if (!msg || !*msg) return code;
  return std::string(msg) + " (" + code + ")";
}

}  // namespace platform
