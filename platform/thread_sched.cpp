#include "platform/thread_sched.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <cstdio>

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
  if (setpriority(PRIO_PROCESS, id_t(tid), nice) != 0) return errno ? errno : EPERM;
  return 0;
}

int set_current_realtime(int priority) {
  sched_param p{};
  p.sched_priority = priority;
  if (sched_setscheduler(0, SCHED_RR, &p) != 0) return errno ? errno : EPERM;
  return 0;
}

int set_current_timeshare() {
  sched_param p{};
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
