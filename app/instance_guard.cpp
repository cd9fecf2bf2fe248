/*
 * Keeps one window instance running by holding a named mutex, and carries show requests from a
 * second start to the first. claim_ui_instance tries the mutex, gives a named predecessor time to
 * leave, and otherwise can signal the running instance. The winner stores its guard in ui_guard
 * and starts detached listener threads that feed on_show_signal. That sets show_requested and
 * calls the registered handler, so a request that arrives before there is a handler can still be
 * fetched with take_show_request. The per-user guards are separate and stay in user_guards.
 */
#include "app/instance_guard.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace main {
namespace {

using namespace std::chrono_literals;

constexpr auto kPredecessorWait = 10'000ms;
constexpr int kRetryAttempts = 20;
constexpr auto kRetryPause = 250ms;

// The window guard's handle, taken out atomically by close_instance_event.
std::atomic<platform::NamedMutex*> ui_guard{nullptr};

std::mutex show_mutex;
std::function<void()> show_handler;
std::atomic<bool> show_requested{false};

void on_show_signal() {
  // Set before the handler runs, so that a window loop woken by it finds the request.
  show_requested = true;
  std::function<void()> h;
  {
    // The handler is copied under the lock and called outside it, so it may itself call
    // set_show_window_handler without deadlock.
    std::lock_guard lock(show_mutex);
    h = show_handler;
  }
  if (h) h();
}

void start_show_thread() {
  auto ev = platform::NamedEvent::create(kUiShowEventName);
  if (!ev) return;  // the start goes on; a second start falls back to the broadcast
  std::thread([ev = std::make_shared<platform::NamedEvent>(std::move(*ev))] {
    while (ev->wait() == platform::NamedEvent::Wait::Signalled) on_show_signal();
  }).detach();
}

// The broadcast that a second start sends when it finds no show event is meant
// for the tray window of this process; until there is one, we take it here.
void start_broadcast_listener() {
  auto l = platform::MessageListener::listen(kShowWindowMessage);
  if (!l) return;
  std::thread([l = std::make_shared<platform::MessageListener>(std::move(*l))] {
    for (;;) {
      if (l->wait(std::chrono::hours(24))) on_show_signal();
    }
  }).detach();
}

bool become_instance(UiMutex&& m) {
  auto* held = new platform::NamedMutex(std::move(m.handle));
  delete ui_guard.exchange(held);
  start_show_thread();
  static std::once_flag listening;
  // The listener's loop has no end, so it is started at most once, however often the guard is
  // claimed.
  std::call_once(listening, start_broadcast_listener);
  return true;
}

// The user's guards are never released before the process ends.
std::mutex user_guards_mutex;
std::vector<std::unique_ptr<platform::NamedMutex>> user_guards;

}  // namespace

std::optional<uint32_t> parse_successor_pid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
    // Checked after each digit, so v is at most 4294967295 before the next step and v * 10 + 9
    // cannot overflow 64 bits; 4294967296 gives none.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return uint32_t(v);
}

std::string user_instance_name(std::string_view kind) {
  const char* user = std::getenv("USERNAME");
  return "Vantora-" + std::string(kind) + "-" + std::string(user ? user : "user");
}

UiMutex create_ui_mutex() {
  UiMutex m;
  switch (platform::NamedMutex::create(kUiMutexName, m.handle)) {
    case platform::NamedMutex::Outcome::Created:
      m.kind = UiMutex::Kind::Created;
      break;
    case platform::NamedMutex::Outcome::Taken:
    case platform::NamedMutex::Outcome::AccessDenied:  // held under another account
      m.kind = UiMutex::Kind::Taken;
      break;
    case platform::NamedMutex::Outcome::Failed:
      m.kind = UiMutex::Kind::Failed;
      break;
  }
  return m;
}

bool claim_ui_instance(bool show_running) { return claim_ui_instance(show_running, *base::system_clock()); }

bool claim_ui_instance(bool show_running, base::Clock& clock) {
  std::optional<uint32_t> predecessor;
  // The text is parsed to a number before unsetenv, which may invalidate the pointer from getenv.
  if (const char* v = std::getenv("VN_SUCCESSOR_OF")) predecessor = parse_successor_pid(v);
  ::unsetenv("VN_SUCCESSOR_OF");  // later child processes must not inherit it

  UiMutex m = create_ui_mutex();
  if (m.kind == UiMutex::Kind::Created) return become_instance(std::move(m));
  if (m.kind == UiMutex::Kind::Failed) return true;  // no guard at all: let the start go on

  if (predecessor) {
    (void)platform::wait_for_process_exit(*predecessor, kPredecessorWait);
    // The result of the wait is ignored: after at most 10 s come up to 20 attempts with 250 ms
    // pauses, about 5 s more. If the guard is still taken then, the start gives up.
    for (int i = 0; i < kRetryAttempts; ++i) {
      UiMutex again = create_ui_mutex();
      if (again.kind == UiMutex::Kind::Created) return become_instance(std::move(again));
      if (again.kind == UiMutex::Kind::Failed) return true;
      clock.sleep_for(kRetryPause);
    }
  }
  if (show_running) signal_running_ui();
  return false;
}

bool ui_instance_exists() {
  return platform::NamedMutex::probe(kUiMutexName) != platform::NamedMutex::Probe::Absent;
}

bool ui_running() {
  return ui_instance_exists() ||
         platform::NamedMutex::probe(user_instance_name("gui")) != platform::NamedMutex::Probe::Absent;
}

void signal_running_ui() {
  // The broadcast goes out only if the event could not be signalled, so one start does not cause
  // two requests.
  if (platform::NamedEvent::signal(kUiShowEventName)) return;
  platform::broadcast_message(kShowWindowMessage);
}

bool claim_user_instance(std::string_view kind) {
  auto guard = std::make_unique<platform::NamedMutex>();
  switch (platform::NamedMutex::create(user_instance_name(kind), *guard)) {
    case platform::NamedMutex::Outcome::Created: {
      std::lock_guard lock(user_guards_mutex);
      user_guards.push_back(std::move(guard));
      return true;
    }
    case platform::NamedMutex::Outcome::Taken:
    case platform::NamedMutex::Outcome::AccessDenied:
      return false;
    case platform::NamedMutex::Outcome::Failed:
      return true;
  }
  return true;
}

// The atomic swap lets one caller take the pointer, so repeated or concurrent calls delete the
// guard once; deleting null does nothing.
void close_instance_event() { delete ui_guard.exchange(nullptr); }

void set_show_window_handler(std::function<void()> handler) {
  std::lock_guard lock(show_mutex);
  show_handler = std::move(handler);
}

bool take_show_request() { return show_requested.exchange(false); }

void request_show_window() { on_show_signal(); }

}  // namespace main
