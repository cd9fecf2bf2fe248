// The process-wide list of live host sessions: what the host bar shows, who is
// connected, the assistant notice, and end requests from the bar or from a
// meeting window in another process (control_end.json).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"

namespace hostbar {

struct HostSessionEntry {
  std::string name;
  std::string fp;    // fingerprint of a meeting control grant; empty otherwise
  std::string code;  // digits of the comparison code, once the session start stores them
  base::Clock::time_point started{};
  uint64_t id = 0;
  bool visible = true;
  bool end_requested = false;
};

// The agent's published state as the registry needs it (state.json of another process).
struct PublishedView {
  bool remote = false;
  std::string meet;
  uint64_t at = 0;  // Unix seconds
};

// Calls into neighbouring parts; each may be left empty (the translation and the
// indicator then come from the text table and the consent rules).
struct Hooks {
  std::function<void()> clear_controller;       // input gate's current controller slot
  std::function<void()> clear_capture_region;   // meeting screen-share region
  std::function<bool()> start_bar_thread;       // false when it could not start
  std::function<std::optional<PublishedView>()> read_published;
  std::function<std::string(std::string_view)> tr_literal;
  std::function<bool()> indicator_on;
};
void set_hooks(Hooks hooks);

uint64_t session_live(std::string_view name, std::string_view fp);
void session_ended(uint64_t id);
void end_all_sessions();
bool should_end_session(uint64_t id);
// The local user ends one session (the bar's menu).
void end_session(uint64_t id);
// Stores the comparison code digits of a running session.
void set_session_code(uint64_t id, std::string_view code);
void set_assistant_notice(bool on, std::string_view text, uint64_t session = 0);
std::optional<std::string> assistant_notice();
bool any_session_live();
bool assistant_notice_on();
// The registry slot of the session that switched the notice on; 0 when none.
uint64_t assistant_notice_owner();
std::string newest_grant_fp();
std::optional<std::string> live_grant_fp();
std::vector<std::string> controller_names();
std::vector<std::string> shown_session_names();
size_t session_count();
std::vector<HostSessionEntry> sessions();

// Called by the bar thread when it ends, so the next registration starts a new one.
void bar_thread_ended();
// Marks a bar thread as running again; false when one already was (a newer thread took over).
bool claim_bar_thread();
// The comparison code of the newest session, empty when unknown.
std::string current_session_code();

// The pause button of the host bar and the last local input stamp.
void set_control_paused(bool paused);
bool control_paused();
void note_local_input(uint64_t ms_since_start);
uint64_t last_local_input();

// What the bar and the red frame show changed (sessions, their codes, the pause, the
// assistant notice, the captured area): their threads wait for this instead of looking
// every few hundred milliseconds. A count of changes so far, and a descriptor that reads
// as ready after one (for the bar thread, which also waits on its X connection).
void note_shown_change();
uint64_t shown_changes();
int shown_change_fd();
void drain_shown_change_fd();
// Waits until the count differs from `seen` or the time is up; answers the count.
uint64_t wait_shown_change(uint64_t seen, std::chrono::milliseconds timeout);

// Tests only: empties the registry and the counters' state (not the session counter).
void reset_for_tests();

}  // namespace hostbar
