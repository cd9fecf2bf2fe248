/*
 * Keeps one child process per partner ID in the Supervisor's map and drives each over two pipes.
 * open_session_window starts a child, writes the job as its first input line and gives its output
 * to a thread running read_events, which passes parsed events on through a channel.
 * supervise_children drains those channels without blocking, updates the entries, calls the hooks
 * and removes children whose process has ended. A child that is given up earlier is taken out of
 * the map and handed to close_child, whose detached thread does the waiting.
 */
#include "viewer/sesswin_launch.hpp"

#include <chrono>
#include <thread>

#include "app/logs.hpp"
#include "base/thread.hpp"
#include "platform/window_front.hpp"

namespace app_sesswin {

std::atomic<uint32_t> OPEN_WINDOWS{0};
std::atomic<uint32_t> LIVE_WINDOWS{0};

namespace {

using namespace std::chrono_literals;

constexpr auto kLastLinesWait = 2s;

// Two separate stores, so another thread can see the new total beside the old live count. A child
// showing a failure still counts as open, but not as live.
void publish_counts(const Children& c) {
  OPEN_WINDOWS.store(uint32_t(c.size()));
  LIVE_WINDOWS.store(count_live_children(c));
}

base::Clock& clock_of(const LauncherHooks& h) { return h.clock ? *h.clock : *base::system_clock(); }

void default_front(pid_t pid, int64_t hwnd) {
  if (auto w = platform::window_of_pid(uint32_t(pid), uint64_t(hwnd))) platform::bring_to_front(*w);
}

// Dropping the receiver also lets the reader thread stop: its next send fails, and read_events
// then closes the output descriptor.
void release(SessionChild& c) {
  platform::close_fd(c.stdin_fd);
  c.events = {};
}

}  // namespace

Result<platform::ChildProcess> spawn_session_window() {
  auto exe = platform::own_executable();
  if (!exe) return std::unexpected(exe.error());
  return platform::spawn_piped(*exe, {"--session-window"});
}

// Looks the ID up by its digits, so "123 456 789" and "123456789" find the same child.
uint8_t child_failed(const Children& children, std::string_view id) {
  auto it = children.find(id_digits(id));
  if (it == children.end()) return 0;
  return it->second.state == 2 ? 2 : 1;
}

// The pointer leads into the map and must not be kept: open_session_window and supervise_children
// both erase entries.
const SessionChild* child(const Children& children, std::string_view id) {
  auto it = children.find(id_digits(id));
  return it == children.end() ? nullptr : &it->second;
}

std::vector<std::string> child_ids(const Children& children) {
  std::vector<std::string> ids;
  for (const auto& [k, _] : children) ids.push_back(k);
  return ids;  // std::map keeps byte order
}

uint32_t count_live_children(const Children& children) {
  uint32_t n = 0;
  for (const auto& [_, c] : children) n += c.state == 1;
  return n;
}

// Blocks for up to 3 s, asking every 50 ms (about 60 times), so it belongs on a thread of its own.
// The input descriptor and the receiver are released whichever way it ends.
bool await_child_exit(SessionChild& c, base::Clock& clock) {
  auto start = clock.now();
  bool ended = false;
  while (clock.now() - start < 3s) {
    if (platform::child_ended(c.pid)) {
      ended = true;
      break;
    }
    clock.sleep_for(50ms);
  }
  if (!ended) {
    main::capture_log("sessionwin: window process " + std::to_string(c.pid) + " did not end - killed");
    platform::kill_child(c.pid);
  }
  release(c);
  return ended;
}

void close_child(SessionChild c, std::shared_ptr<base::Clock> clock) {
  // Closing the input repeats the request: read_commands turns the end of input into Close just
  // like this line.
  if (c.stdin_fd >= 0) (void)platform::write_all(c.stdin_fd, "close\n");
  platform::close_fd(c.stdin_fd);
  if (!clock) clock = base::system_clock();
  // The lambda owns the entry and a share of the clock, so neither depends on the caller, which
  // goes on at once.
  std::thread([c = std::move(c), clock]() mutable {
    base::set_current_thread_name("sesswin-exit");
    await_child_exit(c, *clock);
  }).detach();
}

std::vector<std::pair<std::string, std::optional<uint64_t>>> reap_ended_children(Children& children,
                                                                                 base::Clock::time_point now) {
  std::vector<std::pair<std::string, std::optional<uint64_t>>> out;
  for (auto it = children.begin(); it != children.end();) {
    SessionChild& c = it->second;
    // Only the first sighting is kept, because the 2 s wait below counts from it.
    if (!c.exited_at && platform::child_ended(c.pid)) c.exited_at = now;
    // An end seen at 10 s with the reader still busy keeps the entry until a call at 12 s or
    // later; with events_closed set it goes in this same pass.
    if (!c.exited_at || (!c.events_closed && now - *c.exited_at < kLastLinesWait)) {
      ++it;
      continue;
    }
    // Stays empty for a child that was never live, which is not the same as 0 s. Fractions are
    // cut: 61.9 s gives 61, and a time difference below zero gives 0.
    std::optional<uint64_t> secs;
    if (auto since = it->second.live_since) {
      auto d = now - *since;
      secs = d.count() > 0 ? uint64_t(std::chrono::duration_cast<std::chrono::seconds>(d).count()) : 0;
    }
    release(it->second);
    out.emplace_back(it->first, secs);
    it = children.erase(it);
  }
  return out;
}

void open_session_window(Supervisor& s, std::string_view id, SessionAuth auth) {
  auto& h = s.hooks;
  // A session window starts no children of its own; the session runs in the window it already has.
  if (s.is_session_window) {
    if (h.run_in_window) h.run_in_window(std::string(id), auth);
    return;
  }
  std::string key = id_digits(id);
  // A starting or live child keeps its session: a second request only raises the window, and the
  // new auth goes unused.
  if (auto it = s.children.find(key); it != s.children.end() && it->second.state != 2) {
    SessionChild& c = it->second;
    if (c.stdin_fd >= 0 && !platform::write_all(c.stdin_fd, "focus\n")) platform::close_fd(c.stdin_fd);
    (h.bring_to_front ? h.bring_to_front : default_front)(c.pid, c.hwnd);
    main::capture_log("sessionwin: " + key + " already has a window (pid " + std::to_string(c.pid) +
                      ") - brought to the front");
    return;
  } else if (it != s.children.end()) {
    // Moved out and erased first, so the key is free for the successor while close_child still
    // waits for the old process.
    SessionChild old = std::move(it->second);
    s.children.erase(it);
    main::capture_log("sessionwin: " + key + " window only showed a failure (pid " + std::to_string(old.pid) +
                      ") - replaced");
    close_child(std::move(old), h.clock);
  }
  // Exactly one of password and ticket is filled, by the kind of auth. The text is copied, since
  // the fallback still needs auth whole.
  Job job;
  job.id = key;
  (auth.kind == SessionAuth::Kind::Password ? job.password : job.ticket) = auth.text;
  job.token = h.token ? h.token() : std::string();
  job.lang = h.lang ? h.lang() : std::string("de");

  // Hands on the ID as the caller wrote it, not the digits used as key.
  auto fallback = [&](const std::string& error) {
    main::capture_log("sessionwin: no window process (" + error + ") - session runs in this window");
    if (h.run_in_window) h.run_in_window(std::string(id), auth);
  };
  auto started = h.spawn ? h.spawn() : spawn_session_window();
  if (!started) return fallback(started.error().cause);
  platform::ChildProcess p = *started;
  // A child without its job is of no use. No reader thread exists yet, so both pipe ends have to
  // be closed here before falling back.
  if (p.stdin_fd < 0 || !platform::write_all(p.stdin_fd, job_line(job))) {
    platform::kill_child(p.pid);
    platform::close_fd(p.stdin_fd);
    platform::close_fd(p.stdout_fd);
    return fallback(p.stdin_fd < 0 ? "no stdin" : "the job could not be written");
  }
  auto [tx, rx] = base::channel<Event>();
  // The output descriptor belongs to read_events from here on, which closes it; the map entry
  // keeps only the receiving end.
  std::thread([tx = std::move(tx), fd = p.stdout_fd]() mutable {
    base::set_current_thread_name("sesswin-events");
    read_events(std::move(tx), fd);
  }).detach();
  SessionChild c;
  c.pid = p.pid;
  c.stdin_fd = p.stdin_fd;
  c.events = std::move(rx);
  if (auto old = s.children.find(key); old != s.children.end()) {
    release(old->second);
    s.children.erase(old);
  }
  s.children.emplace(key, std::move(c));
  main::capture_log("sessionwin: window for " + key + " = pid " + std::to_string(p.pid) + " (" +
                    std::to_string(s.children.size()) + " open)");
  // Published at once, so the counts include the new window before the next frame.
  publish_counts(s.children);
  if (h.clear_hint) h.clear_hint();
}

void supervise_children(Supervisor& s) {
  if (s.is_session_window || s.children.empty()) {
    OPEN_WINDOWS.store(0);
    LIVE_WINDOWS.store(0);
    return;
  }
  auto& h = s.hooks;
  auto now = clock_of(h).now();
  std::vector<std::string> refused;
  // Walks a copy of the keys and looks each one up again, so an entry that has gone meanwhile is
  // skipped.
  for (const std::string& key : child_ids(s.children)) {
    auto it = s.children.find(key);
    if (it == s.children.end()) continue;
    SessionChild& c = it->second;
    // Never waits: a child that has ended stays until its reader has read its last lines.
    std::vector<Event> events;
    base::RecvStatus status = base::RecvStatus::Empty;
    while (auto e = c.events.try_recv(&status)) events.push_back(std::move(*e));
    // The status comes from the last try_recv, the one that brought nothing; it is Closed once
    // read_events has dropped its sender.
    if (status == base::RecvStatus::Closed) c.events_closed = true;
    for (const Event& e : events) {
      if (!std::holds_alternative<ev::Hwnd>(e) && !std::holds_alternative<ev::Notice>(e))
        main::capture_log("sessionwin: " + key + " reports " + event_log_form(e));
      if (auto* hw = std::get_if<ev::Hwnd>(&e)) {
        c.hwnd = hw->handle;
      } else if (std::holds_alternative<ev::Live>(e)) {
        c.state = 1;
        // A repeated Live does not restart the live time.
        if (!c.live_since) c.live_since = now;
      } else if (auto* n = std::get_if<ev::Notice>(&e)) {
        if (h.set_notice) h.set_notice(n->text);
      } else if (auto* f = std::get_if<ev::Failed>(&e)) {
        c.state = 2;
        if (h.set_status) h.set_status(f->text);
      } else if (std::holds_alternative<ev::TicketRefused>(e)) {
        // Only noted here, because erasing the entry now would pull it from under c.
        c.state = 2;
        refused.push_back(key);
      } else if (auto* d = std::get_if<ev::Ended>(&e)) {
        // Changes the status text only; the entry stays until the process itself has ended.
        if (h.set_status) h.set_status(d->text);
      } else if (std::holds_alternative<ev::ShowDevices>(e)) {
        if (h.show_devices) h.show_devices();
      }
    }
  }
  for (auto& [id, secs] : reap_ended_children(s.children, now)) {
    main::capture_log("sessionwin: window of " + id + " closed, process ended (live " +
                      (secs ? std::to_string(*secs) : std::string("-")) + " s)");
    // A child that never went live books nothing and causes no save.
    if (secs && h.partners) {
      partners::upsert(*h.partners, id).seconds += *secs;
      if (h.save_partners) h.save_partners(*h.partners);
      else partners::save(*h.partners);
    }
  }
  // The old entry goes before connect_to_id runs, so a new window for the same ID does not meet
  // it. When the reaping above has already removed it, the connection is still made.
  for (const std::string& id : refused) {
    if (auto it = s.children.find(id); it != s.children.end()) {
      SessionChild c = std::move(it->second);
      s.children.erase(it);
      close_child(std::move(c), h.clock);
    }
    if (h.connect_to_id) h.connect_to_id(id);
  }
  publish_counts(s.children);
}

}  // namespace app_sesswin
