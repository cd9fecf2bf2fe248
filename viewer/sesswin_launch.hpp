// The main window's side of session windows: one child process per partner ID,
// started with its job, brought to the front instead of started twice, replaced
// when it only shows a failure, supervised through its event lines once per frame,
// reaped with its live time booked, and killed when it does not end after a close.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "contacts/partners/partners.hpp"
#include "platform/child_process.hpp"
#include "viewer/sesswin_lines.hpp"

namespace app_sesswin {

struct SessionAuth {
  enum class Kind : uint8_t { Password, Ticket };
  Kind kind = Kind::Password;
  std::string text;
};

struct SessionChild {
  pid_t pid = -1;
  int stdin_fd = -1;  // -1 when absent
  base::Receiver<Event> events;
  std::optional<base::Clock::time_point> live_since;
  int64_t hwnd = 0;
  uint8_t state = 0;  // 0 starting, 1 live, 2 failure shown
  // When the process was seen ended; it is reaped once its reader has read to the end.
  std::optional<base::Clock::time_point> exited_at;
  bool events_closed = false;  // the reader reached the end of the child's output
};

using Children = std::map<std::string, SessionChild>;

// What the supervision needs of the main window and the system.
struct LauncherHooks {
  std::shared_ptr<base::Clock> clock;  // the system clock when empty
  // Starts `ondara --session-window` with piped standard input and output.
  std::function<Result<platform::ChildProcess>()> spawn;
  // The session inside this window, when no child can be started.
  std::function<void(const std::string& id, const SessionAuth& auth)> run_in_window;
  // Connects with a saved password or asks for one (after a refused ticket).
  std::function<void(const std::string& id)> connect_to_id;
  std::function<void(const std::string& text)> set_status;
  std::function<void(const std::string& text)> set_notice;
  std::function<void()> clear_hint;
  // Selects the device list and brings the main window to the front.
  std::function<void()> show_devices;
  std::function<std::string()> token;
  std::function<std::string()> lang;
  // Restores and raises the child's window; the default finds it by its pid.
  std::function<void(pid_t pid, int64_t hwnd)> bring_to_front;
  // The address book the live seconds are booked in, and how it is saved.
  partners::Book* partners = nullptr;
  std::function<void(const partners::Book&)> save_partners;
};

struct Supervisor {
  Children children;
  LauncherHooks hooks;
  bool is_session_window = false;  // this process is itself a session window
};

// Children in the map and live children, for the tray and the update check.
extern std::atomic<uint32_t> OPEN_WINDOWS;
extern std::atomic<uint32_t> LIVE_WINDOWS;

void open_session_window(Supervisor& s, std::string_view id, SessionAuth auth);
// 0 no child, 2 a child showing a failure, 1 otherwise.
uint8_t child_failed(const Children& children, std::string_view id);
const SessionChild* child(const Children& children, std::string_view id);
std::vector<std::string> child_ids(const Children& children);
uint32_t count_live_children(const Children& children);
// Says "close", closes its input, and ends it on a thread of its own (killed after 3 s).
void close_child(SessionChild child, std::shared_ptr<base::Clock> clock = nullptr);
// The waiter's body: true when the child ended by itself, false when it was killed.
bool await_child_exit(SessionChild& child, base::Clock& clock);
// Children whose process ended and whose last lines were read (or who have been gone
// for 2 s: a program they started may hold their output open), removed, with the
// whole seconds they were live.
std::vector<std::pair<std::string, std::optional<uint64_t>>> reap_ended_children(Children& children,
                                                                                 base::Clock::time_point now);
// The per-frame step of the main window.
void supervise_children(Supervisor& s);

// The default starter: this program's own executable with "--session-window".
Result<platform::ChildProcess> spawn_session_window();

}  // namespace app_sesswin
