/*
 * Keeps the list of sessions controlling this PC and tells the bar and frame threads when to look
 * again. session_live adds an entry and hands out the id that later calls use; session_ended
 * removes it, and the last one out resets the shared flags. End requests are only marked on the
 * entries, and a session learns of its own by asking should_end_session. The list, the notice, the
 * hooks, the cache and the change count each have their own mutex, while the flags are atomics.
 * Changes of what is shown go through note_shown_change, which wakes both condition variable
 * waiters and pollers of the descriptor.
 */
#include "host/hostbar_registry.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "app/config_dir.hpp"
#include "app/i18n.hpp"
#include "app/logs.hpp"
#include "base/json.hpp"
#include "host/consent.hpp"
#include "host/input_gate.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "base/wake_fd.hpp"

namespace hostbar {
namespace {

using namespace std::chrono;

std::mutex g_hooks_mu;
Hooks g_hooks;

std::mutex g_mu;  // registry
std::vector<HostSessionEntry> g_entries;
// Incremented before use, so ids start at 1 and 0 can stand for "no session".
std::atomic<uint64_t> g_counter{0};
std::atomic<bool> g_live{false};
std::atomic<bool> g_bar_thread{false};

std::mutex g_notice_mu;
std::optional<std::string> g_notice;
std::atomic<uint64_t> g_assistant_session{0};

std::mutex g_cache_mu;
std::optional<steady_clock::time_point> g_cache_at;
std::optional<std::string> g_cache_value;

// The pause button and the local-input stamp are the input gate's own flags.
std::atomic<bool>& g_paused = hostside::process_host_bar_flags().paused;
std::atomic<uint64_t>& g_local_input = hostside::process_host_bar_flags().last_local_input;
std::atomic<bool>& g_bar_wanted = hostside::process_host_bar_flags().bar_wanted;

std::mutex g_change_mu;
std::condition_variable g_changed;
uint64_t g_changes = 0;

base::WakeFd& change_fd() {
  static base::WakeFd& fd = *new base::WakeFd;  // never destroyed: detached threads poll it
  return fd;
}

// Returns a copy, so hooks are called without g_hooks_mu held and may themselves call set_hooks.
Hooks hooks() {
  std::lock_guard lk(g_hooks_mu);
  return g_hooks;
}

uint64_t unix_now() {
  auto s = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  return s > 0 ? uint64_t(s) : 0;
}

// Signals a change even when no notice was on; session_ended relies on that.
void notice_off() {
  {
    std::lock_guard lk(g_notice_mu);
    if (g_notice) main::capture_log("host bar: assistant notice off");
    g_notice.reset();
  }
  note_shown_change();
}

bool notice_present() {
  std::lock_guard lk(g_notice_mu);
  return g_notice.has_value();
}

}  // namespace

void set_hooks(Hooks h) {
  std::lock_guard lk(g_hooks_mu);
  g_hooks = std::move(h);
}

uint64_t session_live(std::string_view name, std::string_view fp) {
  uint64_t id = ++g_counter;
  Hooks h = hooks();
  bool indicator = h.indicator_on ? h.indicator_on() : hostside::indicator_on();
  // Only a session without a grant fingerprint can be hidden, and only while the indicator is off.
  bool visible = !(fp.empty() && !indicator);
  bool was_empty;
  size_t count;
  {
    std::lock_guard lk(g_mu);
    was_empty = g_entries.empty();
    g_entries.push_back({std::string(name), std::string(fp), {}, base::system_clock()->now(), id, visible, false});
    count = g_entries.size();
  }
  // The first session starts clean: a pause, an input stamp or a notice left from before must not
  // carry over to it.
  if (was_empty) {
    g_paused = false;
    g_local_input = 0;
    notice_off();
    g_assistant_session = 0;
    if (h.clear_controller) h.clear_controller();
  }
  g_live = true;
  g_bar_wanted = true;
  note_shown_change();
  main::capture_log("host bar: session " + std::to_string(id) + " live (" + std::to_string(count) + " on this PC)" +
                    (visible ? "" : " (indicator off: no bar, no frame)"));
  // g_bar_wanted is set before this claim. A bar thread about to end releases the claim first and
  // then reads g_bar_wanted again, so either a new thread starts here or the old one sees the wish
  // and carries on.
  if (!g_bar_thread.exchange(true)) {
    bool started = h.start_bar_thread ? h.start_bar_thread() : false;
    // Gives the claim back, so the next registration tries again.
    if (!started) g_bar_thread = false;
  }
  return id;
}

void session_ended(uint64_t id) {
  size_t left;
  {
    std::lock_guard lk(g_mu);
    size_t before = g_entries.size();
    std::erase_if(g_entries, [&](const HostSessionEntry& e) { return e.id == id; });
    // An unknown id, or a second call for the same one, changes nothing.
    if (g_entries.size() == before) return;
    left = g_entries.size();
  }
  // The notice goes with the session that switched it on, even when others stay connected.
  if (g_assistant_session == id) {
    g_assistant_session = 0;
    notice_off();
  }
  note_shown_change();
  if (left == 0 && g_live.exchange(false)) {
    g_bar_wanted = false;
    Hooks h = hooks();
    g_paused = false;
    if (h.clear_capture_region) h.clear_capture_region();
    // Its signal comes after g_bar_wanted went false, and it makes the bar thread look again and
    // end. The signal further up may already have been used up while the flag was still true.
    notice_off();
    g_assistant_session = 0;
    if (h.clear_controller) h.clear_controller();
    main::capture_log("host bar: session " + std::to_string(id) + " ended");
  } else {
    main::capture_log("host bar: session " + std::to_string(id) + " ended (" + std::to_string(left) +
                      " still on this PC)");
  }
}

void end_all_sessions() {
  std::lock_guard lk(g_mu);
  for (auto& e : g_entries) e.end_requested = true;
}

void end_session(uint64_t id) {
  std::lock_guard lk(g_mu);
  for (auto& e : g_entries)
    if (e.id == id) e.end_requested = true;
}

// Answers true once per request: the mark on the entry is cleared here, and a matching
// control_end.json is removed. The mark is checked first, the file only for sessions with a
// fingerprint.
bool should_end_session(uint64_t id) {
  std::string fp;
  {
    std::lock_guard lk(g_mu);
    auto it = std::find_if(g_entries.begin(), g_entries.end(), [&](auto& e) { return e.id == id; });
    if (it == g_entries.end()) return false;
    if (it->end_requested) {
      it->end_requested = false;
      return true;
    }
    if (it->fp.empty()) return false;
    // Copied out so that the file is read without holding g_mu.
    fp = it->fp;
  }
  auto path = app_settings::config_dir() / "control_end.json";
  auto text = base::read_file(path, 64 * 1024);
  if (!text) return false;
  // Parsing without exceptions: broken text gives a discarded value, which fails the object check
  // below.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return false;
  auto f = j.find("fp");
  if (f == j.end() || !f->is_string() || f->get<std::string>() != fp) return false;
  uint64_t at = 0;
  if (auto a = j.find("at"); a != j.end() && a->is_number_unsigned()) at = a->get<uint64_t>();
  uint64_t now = unix_now();
  uint64_t behind = now > at ? now - at : 0;
  // Accepts a request up to 15 seconds old or 5 seconds ahead: with at = 1000 it holds until now =
  // 1015 and fails at 1016. A missing "at" stays 0 and counts as far too old.
  if (at <= now + 5 && behind <= 15) {
    std::error_code ec;
    // Left in place, the file would match again on the next call within its 15 seconds.
    std::filesystem::remove(path, ec);
    main::capture_log("session ended from the meeting window (grant taken back)");
    return true;
  }
  return false;
}

void set_session_code(uint64_t id, std::string_view code) {
  std::lock_guard lk(g_mu);
  for (auto& e : g_entries)
    if (e.id == id) e.code = std::string(code);
  // Signals with g_mu held, so g_mu comes before g_change_mu; code holding g_change_mu must not
  // take g_mu.
  note_shown_change();
}

void set_assistant_notice(bool on, std::string_view text, uint64_t session) {
  bool was;
  {
    std::lock_guard lk(g_notice_mu);
    was = g_notice.has_value();
    if (on) {
      std::string kept;
      size_t n = 0;
      for (char32_t c : base::utf8_decode(text)) {
        // Drops control characters, which do not count towards the limit of 80 code points: of 100
        // letters the first 80 are kept.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
        if (n++ == 80) break;
        base::utf8_append(kept, c);
      }
      g_notice = std::move(kept);
    } else {
      g_notice.reset();
    }
  }
  // A session of 0 leaves the recorded owner as it was.
  if (on && session) g_assistant_session = session;
  note_shown_change();
  if (was != on) main::capture_log(on ? "host bar: assistant notice ON" : "host bar: assistant notice off");
}

std::optional<std::string> assistant_notice() {
  std::lock_guard lk(g_notice_mu);
  return g_notice;
}

bool assistant_notice_on() { return g_live && notice_present(); }

uint64_t assistant_notice_owner() { return g_assistant_session; }

// Hidden sessions count only while the assistant notice is on. g_mu is released before the notice
// is read, so the two locks are not nested.
bool any_session_live() {
  if (!g_live) return false;
  {
    std::lock_guard lk(g_mu);
    if (std::any_of(g_entries.begin(), g_entries.end(), [](auto& e) { return e.visible; })) return true;
  }
  return notice_present();
}

std::string newest_grant_fp() {
  if (!g_live) return {};
  std::lock_guard lk(g_mu);
  // Entries are appended, so walking backwards meets the newest first: fingerprints "a", "", "b",
  // "" give "b".
  for (auto it = g_entries.rbegin(); it != g_entries.rend(); ++it)
    if (!it->fp.empty()) return it->fp;
  return {};
}

// No value means no shown control, an empty string a session without a grant, and other text the
// grant's fingerprint. With no session live here, the answer comes from the published state,
// cached for 300 ms.
std::optional<std::string> live_grant_fp() {
  if (g_live) {
    if (!any_session_live()) return std::nullopt;
    return newest_grant_fp();
  }
  // Held across the read, so callers arriving together share one result; an empty result is cached
  // as well.
  std::lock_guard lk(g_cache_mu);
  auto now = steady_clock::now();
  if (!g_cache_at || now - *g_cache_at > milliseconds(300)) {
    Hooks h = hooks();
    std::optional<std::string> value;
    if (auto p = h.read_published ? h.read_published() : std::nullopt) {
      uint64_t wall = unix_now();
      // State stamped 1000 is fresh until 1089 and stale from 1090; a stamp in the future or an
      // unusable clock counts as fresh.
      bool fresh = wall == 0 || (wall >= p->at ? wall - p->at < 90 : true);
      if (p->remote && fresh) value = p->meet;
    }
    g_cache_value = value;
    g_cache_at = now;
  }
  return g_cache_value;
}

std::vector<std::string> shown_session_names() {
  // Read before g_mu is taken, which keeps the two locks apart.
  bool notice = notice_present();
  std::vector<std::string> out;
  std::lock_guard lk(g_mu);
  for (auto& e : g_entries)
    if (notice || e.visible) out.emplace_back(base::trim(e.name));
  return out;
}

std::vector<std::string> controller_names() {
  if (!g_live || !any_session_live()) return {};
  Hooks h = hooks();
  auto names = shown_session_names();
  for (auto& n : names)
    if (n.empty()) n = h.tr_literal ? h.tr_literal("Unbekannt") : std::string(i18n::tr_literal("Unbekannt"));
  return names;
}

size_t session_count() {
  std::lock_guard lk(g_mu);
  return g_entries.size();
}

std::vector<HostSessionEntry> sessions() {
  std::lock_guard lk(g_mu);
  return g_entries;
}

void bar_thread_ended() { g_bar_thread = false; }

// False means another thread already holds the claim, and the caller must end.
bool claim_bar_thread() { return !g_bar_thread.exchange(true); }

std::string current_session_code() {
  std::lock_guard lk(g_mu);
  return g_entries.empty() ? std::string() : g_entries.back().code;
}

void set_control_paused(bool paused) {
  g_paused = paused;
  note_shown_change();
}
bool control_paused() { return g_paused; }
// Shifted by one so that 0 keeps meaning "no local input yet", even for a stamp of 0.
void note_local_input(uint64_t ms_since_start) { g_local_input = ms_since_start + 1; }
uint64_t last_local_input() { return g_local_input; }

void note_shown_change() {
  {
    std::lock_guard lk(g_change_mu);
    // Counted under the mutex, so a waiter between its check and its sleep cannot miss the change.
    ++g_changes;
  }
  g_changed.notify_all();
  change_fd().wake();
}

uint64_t shown_changes() {
  std::lock_guard lk(g_change_mu);
  return g_changes;
}

int shown_change_fd() { return change_fd().fd(); }
void drain_shown_change_fd() { change_fd().drain(); }

uint64_t wait_shown_change(uint64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock lk(g_change_mu);
  // Returns at once if the count has already moved past seen; on a timeout the unchanged count
  // comes back.
  g_changed.wait_for(lk, timeout, [&] { return g_changes != seen; });
  return g_changes;
}

// Stops no running bar thread, signals no change and leaves the hooks set.
void reset_for_tests() {
  {
    std::lock_guard lk(g_mu);
    g_entries.clear();
  }
  g_live = false;
  g_bar_wanted = false;
  g_paused = false;
  g_local_input = 0;
  g_bar_thread = false;
  g_assistant_session = 0;
  {
    std::lock_guard lk(g_notice_mu);
    g_notice.reset();
  }
  std::lock_guard lk(g_cache_mu);
  g_cache_at.reset();
  g_cache_value.reset();
}

}  // namespace hostbar
