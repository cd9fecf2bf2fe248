// Linux forms: Audio is nice -10, Background nice 0, Video round-robin priority 1
// where permitted (standing for the multimedia scheduler) or else nice -5. The
// raised process class is a nice offset over every thread, on top of the level
// remembered for each thread.
#include "media/audio/threadprio.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <mutex>

#include "app/logs.hpp"
#include "platform/thread_sched.hpp"

namespace threadprio {

namespace {

constexpr int kAudioNice = -10;
constexpr int kAboveNormalNice = -5;
constexpr int kRaisedClassOffset = -2;

std::mutex g_mutex;  // the count and the class change
int g_count = 0;
bool g_raised = false;
std::once_flag g_mmcss_ok, g_mmcss_missing;

// Sets the level of the calling thread; writes the failure line.
void set_level(ThreadClass c, int level) {
  if (int err = platform::set_thread_level(platform::current_tid(), level); err != 0)
    std::fprintf(stderr, "%s",
                 ("thread priority " + std::string(class_name(c)) + " not set: " + platform::errno_text(err) + "\n").c_str());
}

}  // namespace

std::string_view class_name(ThreadClass c) {
  switch (c) {
    case ThreadClass::Audio: return "Audio";
    case ThreadClass::Background: return "Background";
    case ThreadClass::Video: return "Video";
  }
  return "?";
}

void raise_current_thread(ThreadClass c) {
  switch (c) {
    case ThreadClass::Audio:
      if (platform::current_is_realtime()) platform::set_current_timeshare();
      set_level(c, kAudioNice);
      return;
    case ThreadClass::Background:
      if (platform::current_is_realtime()) platform::set_current_timeshare();
      set_level(c, 0);
      return;
    case ThreadClass::Video:
      if (std::getenv("OD_NO_MMCSS")) {
        if (platform::current_is_realtime()) platform::set_current_timeshare();
        set_level(c, kAboveNormalNice);
        return;
      }
      if (int err = platform::set_current_realtime(1); err == 0) {
        std::call_once(g_mmcss_ok, [] { main::debug_log("[camera] camera threads registered with MMCSS (Capture)"); });
        return;
      } else {
        std::call_once(g_mmcss_missing, [err] {
          main::debug_log("[camera] MMCSS not available: " + platform::errno_text(err) + " - ABOVE_NORMAL instead");
        });
      }
      set_level(c, kAboveNormalNice);
      return;
  }
}

void hold_process_priority(bool raise) {
  // One lock over the count and the class change: the class always follows the final count.
  std::lock_guard l(g_mutex);
  if (!raise && g_count == 0) return;
  const int old = g_count;
  g_count += raise ? 1 : -1;
  const bool crossing = raise ? old == 0 : old == 1;
  if (!crossing || std::getenv("OD_NO_PRIO_CLASS")) return;
  g_raised = raise;
  if (int err = platform::set_level_offset(raise ? kRaisedClassOffset : 0); err != 0)
    std::fprintf(stderr, "%s", ("process priority class not set: " + platform::errno_text(err) + "\n").c_str());
}

int holder_count() {
  std::lock_guard l(g_mutex);
  return g_count;
}

bool process_class_raised() {
  std::lock_guard l(g_mutex);
  return g_raised;
}

}  // namespace threadprio
