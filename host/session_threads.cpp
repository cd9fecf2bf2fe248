/*
 * Runs two polling loops beside a session: one reports the red frame to the viewer, the other
 * keeps a viewer's clipboard in step with the host. The loops get their senders, clipboard, clock
 * or waits as parameters, and the start functions bind the real ones. The threads are detached, so
 * they own or share what they use and end by themselves. If a thread cannot be created, that is
 * logged and the session goes on without it.
 */
#include "host/session_threads.hpp"

#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "app/logs.hpp"
#include "base/thread.hpp"
#include "host/hostbar_registry.hpp"

namespace hostside {

void red_frame_notifier(const std::shared_ptr<std::atomic<bool>>& stop,
                        const std::function<bool(const proto::Msg&)>& send, const std::function<bool()>& shown_fn,
                        const std::function<void()>& wait) {
  // Empty differs from both true and false, so the first pass sends the state even when the frame
  // is off.
  std::optional<bool> sent;
  while (!stop->load()) {
    bool shown = shown_fn();
    if (sent != shown) {
      if (!send(proto::Indicator{shown})) return;
      // sent still holds the previous state here; on the first report it is empty and nothing is
      // logged.
      if (sent) main::capture_log(std::string("viewer told: red frame ") + (shown ? "on" : "off"));
      sent = shown;
    }
    wait();
  }
}

void start_red_frame_notifier(std::shared_ptr<std::atomic<bool>> stop, std::function<bool(const proto::Msg&)> send) {
  try {
    std::thread([stop = std::move(stop), send = std::move(send)] {
      base::set_current_thread_name("red-frame-note");
      // The session's end is a change of the registry too; the time-out only backs that up.
      uint64_t seen = hostbar::shown_changes();
      // seen is read before the first look and replaced by each wait's result, so a change during
      // a look is measured against the older count.
      red_frame_notifier(stop, send, hostbar::any_session_live,
                         [&seen] { seen = hostbar::wait_shown_change(seen, std::chrono::seconds(2)); });
    }).detach();
  } catch (const std::system_error&) {
    main::capture_log("session: red-frame notifier not started");
  }
}

}  // namespace hostside

namespace viewer {

void clipboard_sync_thread(app_core::HostState& shared, hostside::ClipboardAccess& clipboard, base::Clock& clock,
                           std::chrono::milliseconds every) {
  hostside::ClipboardSync sync = hostside::make_clipboard_sync(&clipboard, clock.now());
  // Seeded with what is on the clipboard now and its sequence number.
  if (auto text = clipboard.read_text(hostside::kClipboardMax)) sync.last_text = *text;
  // A sequence number of 0 is taken as none, and has_seq keeps its initial value.
  if (uint32_t seq = clipboard.sequence()) {
    sync.has_seq = true;
    sync.last_seq = seq;
  }
  while (shared.live.load()) {
    // Taking the text also empties the inbox, so it is applied at most once. One that arrives
    // while sync is off is dropped, not kept for later.
    std::optional<std::string> incoming = shared.clipboard_inbox.exchange(std::nullopt);
    bool on = shared.clipboard_enabled.load() != 0;
    if (incoming && on) hostside::apply_clipboard_text(sync, *incoming);
    // Polled even while sync is off; a change found then is discarded instead of sent.
    if (auto changed = hostside::poll_clipboard(sync, clock.now())) {
      if (on) shared.send_msg(proto::Clipboard{std::move(*changed)});
    }
    clock.sleep_for(every);
  }
}

void start_clipboard_sync(std::shared_ptr<app_core::HostState> shared) {
  static std::mutex mu;
  // Keyed by address. The thread holds a shared pointer to its record, so the address cannot be
  // reused while its entry stands.
  static std::set<const app_core::HostState*> running;
  {
    std::lock_guard lk(mu);
    if (!running.insert(shared.get()).second) return;
  }
  auto done = [p = shared.get()] {
    std::lock_guard lk(mu);
    running.erase(p);
  };
  try {
    std::thread([shared, done] {
      base::set_current_thread_name("viewer-clip");
      auto clip = hostside::open_system_clipboard();
      if (!clip) {
        main::capture_log("viewer clipboard: " + clip.error().text() + " - no clipboard sync");
        return done();
      }
      for (;;) {
        clipboard_sync_thread(*shared, **clip, *base::system_clock());
        // Covers the check and the erase together. A caller that sets live before calling
        // start_clipboard_sync either finds the entry, and this loop sees live, or comes after the
        // erase and starts a new thread.
        std::lock_guard lk(mu);
        // A session that started while this one ended found us running: serve it too.
        if (!shared->live.load()) {
          running.erase(shared.get());
          return;
        }
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without this the stale entry would block every later start for the same record.
    done();
    main::capture_log("viewer clipboard: thread cannot be started - no clipboard sync");
  }
}

}  // namespace viewer
