// The input thread of one host session: local input and the host bar's pause
// take precedence over remote input, and when several sessions control this PC
// only one (the controller) is obeyed, with a takeover after a second of silence.
// Messages come from the network and may be anything; the gate lets through only
// what the injector handles.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "host/clipboard_sync.hpp"
#include "host/input_injector.hpp"
#include "host/screen_rect.hpp"
#include "proto/msg.hpp"

namespace hostside {

struct PointerWatch;

enum class InputGate : uint8_t { Open = 0, Paused = 1, LocalActive = 2 };
const char* to_text(InputGate g);

// The host bar's flags (written by the bar and the local-input watch).
struct HostBarFlags {
  std::atomic<bool> bar_wanted{false};
  std::atomic<bool> paused{false};
  std::atomic<uint64_t> last_local_input{0};  // clock_ms of the last local input; 0 none
};
HostBarFlags& process_host_bar_flags();

struct ControllerSlot {
  std::mutex mu;
  uint64_t controller = 0;
  uint64_t last_accept_ms = 0;
};
ControllerSlot& process_controller_slot();
// Both fields to 0 (a session went live or ended in the host-bar registry).
void clear_controller_slot(ControllerSlot& slot);

// A controller id for a new session: unique in the process, never 0.
uint64_t new_controller_id();

// Milliseconds of the clock plus one, so that 0 can mean "never".
uint64_t clock_ms(const base::Clock& clock);

inline constexpr uint64_t kLocalInputHoldMs = 1500;
inline constexpr uint64_t kTakeoverMs = 1000;

InputGate gate_state(const HostBarFlags& bar, uint64_t now_ms);
// Pointer, wheel and key messages and every Special but 6 (release all).
bool is_input_message(const proto::Msg& msg);

struct InputGateArgs {
  base::Receiver<proto::Msg> input;
  // False once the viewer's channel is closed.
  std::function<bool(const proto::Msg&)> send;
  std::function<ScreenRect()> capture_rect;
  std::shared_ptr<std::atomic<bool>> session_stop;
  uint64_t controller_id = 1;  // unique per session, never 0
  bool clipboard_allowed = false;

  // Pieces of the shared host state, wired by the session start.
  std::function<bool()> clipboard_sync;          // the user's clipboard setting
  std::function<void(std::string)> set_status;   // the host status text
  std::function<void()> input_accepted;          // the stale-picture watch's last input
  std::function<void(const proto::Msg&)> file_message;  // the session's file transfers

  InputBackend* backend = nullptr;
  ClipboardAccess* clipboard = nullptr;  // none: clipboard sync is off
  HostBarFlags* bar = nullptr;
  ControllerSlot* slot = nullptr;
  PointerWatch* watch = nullptr;
  std::shared_ptr<base::Clock> clock;
};

class InputGateLoop {
 public:
  explicit InputGateLoop(InputGateArgs args);
  ~InputGateLoop();
  InputGateLoop(const InputGateLoop&) = delete;
  InputGateLoop& operator=(const InputGateLoop&) = delete;

  // One turn; false when the gate has ended. `wait` bounds the wait for a message.
  bool cycle(std::chrono::nanoseconds wait);
  // The wait for the next turn: 40 ms while this session holds keys or buttons (a pause or
  // local input must release them soon), otherwise until the clipboard is due again (with
  // a clipboard that tells of its changes, only after one); 2 s when nothing is due.
  std::chrono::nanoseconds next_wait() const;
  // Releases everything and gives up the controller; runs once.
  void finish();

  InputGate state() const { return state_; }
  InputInjector& injector() { return *injector_; }
  ClipboardSync& clipboard_state() { return clip_; }

 private:
  void update_gate();
  bool controller_allows();
  bool poll_and_send();
  void release_if_held();

  InputGateArgs a_;
  InputGate state_ = InputGate::Open;
  std::optional<proto::Msg> pending_;
  std::unique_ptr<InputInjector> injector_;
  ClipboardSync clip_;
  // Woken by a message and by a change of the clipboard.
  struct Wake;
  std::shared_ptr<Wake> wake_;
  bool clip_tells_ = false;  // the clipboard wakes us when it changes
  bool finished_ = false;
};

// The thread body: turns at each message and as `next_wait` says, until the session stops
// or a channel closes.
void input_gate(InputGateArgs args);

}  // namespace hostside
