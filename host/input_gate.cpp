/*
 * Runs one session's remote input as a loop of turns, each taking at most one message from the
 * channel after merging pointer moves. Input messages must pass two checks, the host bar's flags
 * and the controller slot shared between sessions, before they reach the injector; file and
 * clipboard messages skip both. A turn normally ends with a clipboard poll that may send text to
 * the viewer. The loop sleeps on a wake flag set by new messages and clipboard changes, and
 * finishing releases held input and the slot.
 */
#include "host/input_gate.hpp"

#include <algorithm>
#include <condition_variable>

#include "base/thread.hpp"
#include "host/host_log.hpp"
#include "host/pointer_session.hpp"
#include "base/text_format.hpp"

namespace hostside {

const char* to_text(InputGate g) {
  switch (g) {
    case InputGate::Open: return "Open";
    case InputGate::Paused: return "Paused";
    case InputGate::LocalActive: return "LocalActive";
  }
  return "Open";
}

HostBarFlags& process_host_bar_flags() {
  static HostBarFlags f;
  return f;
}

ControllerSlot& process_controller_slot() {
  static ControllerSlot s;
  return s;
}

void clear_controller_slot(ControllerSlot& slot) {
  std::lock_guard lk(slot.mu);
  slot.controller = 0;
  slot.last_accept_ms = 0;
}

// Counting starts at 1, which leaves 0 free to mean that no session holds the controller slot.
uint64_t new_controller_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

uint64_t clock_ms(const base::Clock& clock) { return static_cast<uint64_t>(base::to_ms(clock.now())) + 1; }

// Without a wanted bar the other two flags are ignored, and a pause outranks local input. With
// local input at 10000, a time of 11499 gives LocalActive and 11500 gives Open. A stored time
// later than now counts as age 0, so the unsigned subtraction cannot wrap.
InputGate gate_state(const HostBarFlags& bar, uint64_t now_ms) {
  if (!bar.bar_wanted.load()) return InputGate::Open;
  if (bar.paused.load()) return InputGate::Paused;
  uint64_t last = bar.last_local_input.load();
  if (last != 0) {
    uint64_t age = now_ms > last ? now_ms - last : 0;
    if (age < kLocalInputHoldMs) return InputGate::LocalActive;
  }
  return InputGate::Open;
}

// Special 6 only releases what is held, so it is not counted as input and gets through while the
// gate is paused or another session has control.
bool is_input_message(const proto::Msg& msg) {
  if (const auto* s = std::get_if<proto::Special>(&msg)) return s->code != 6;
  return proto::is_pointer_or_key(msg);
}

namespace {

bool is_file_message(const proto::Msg& m) {
  return std::holds_alternative<proto::FileOffer>(m) || std::holds_alternative<proto::FileChunk>(m) ||
         std::holds_alternative<proto::FileEnd>(m) || std::holds_alternative<proto::FileAck>(m);
}

}  // namespace

struct InputGateLoop::Wake {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  void wake() {
    {
      // Set under the lock, so a waiter that has just found the flag false cannot miss the notify
      // before it sleeps.
      std::lock_guard lk(mu);
      ready = true;
    }
    cv.notify_one();
  }
  // Until woken or the time is up. A wake is kept until a wait takes it, so one that came
  // while the gate was busy ends the next wait at once (a turn too many at worst, never a
  // change missed).
  void wait(std::chrono::nanoseconds timeout) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, timeout, [&] { return ready; });
    ready = false;
  }
};

// The backend must be set, as it is dereferenced here; clock, bar, slot and watch fall back to the
// process-wide ones. The clock must be filled in before the clipboard state is made from it.
InputGateLoop::InputGateLoop(InputGateArgs args) : a_(std::move(args)), wake_(std::make_shared<Wake>()) {
  if (!a_.clock) a_.clock = base::system_clock();
  if (!a_.bar) a_.bar = &process_host_bar_flags();
  if (!a_.slot) a_.slot = &process_controller_slot();
  if (!a_.watch) a_.watch = &process_pointer_watch();
  injector_ = begin_pointer_session(*a_.backend, *a_.watch);
  // Not seeded with the current clipboard: the text the host had copied before
  // the session is offered to the viewer on the first poll.
  clip_ = make_clipboard_sync(a_.clipboard, a_.clock->now());
  // Held by the callbacks, which may outlive the loop.
  a_.input.on_ready([w = wake_] { w->wake(); });
  if (a_.clipboard) clip_tells_ = a_.clipboard->on_change([w = wake_] { w->wake(); });
}

InputGateLoop::~InputGateLoop() { finish(); }

void InputGateLoop::release_if_held() {
  if (!injector_->held_keys.empty() || !injector_->held_buttons.empty()) release_held_keys(*injector_);
}

void InputGateLoop::update_gate() {
  InputGate next = gate_state(*a_.bar, clock_ms(*a_.clock));
  if (next == state_) return;
  // Leaving Open lets go of held keys and buttons, since their later release messages will be
  // dropped by the closed gate.
  if (next != InputGate::Open) release_if_held();
  log_capture(base::fmt("remote input gate: {}", to_text(next)));
  state_ = next;
}

// Claims or renews the slot under its lock, so two sessions cannot both take it. If another
// session was last accepted at 5000, this one is refused at 5999 and takes over at 6000. Refused
// messages leave the time alone, so they do not delay a takeover.
bool InputGateLoop::controller_allows() {
  uint64_t now = clock_ms(*a_.clock);
  std::lock_guard lk(a_.slot->mu);
  uint64_t since = now > a_.slot->last_accept_ms ? now - a_.slot->last_accept_ms : 0;
  bool ok = a_.slot->controller == 0 || a_.slot->controller == a_.controller_id || since >= kTakeoverMs;
  if (!ok) return false;
  if (a_.slot->controller != 0 && a_.slot->controller != a_.controller_id) {
    log_capture(base::fmt("remote input: controller {} takes over from {}", a_.controller_id, a_.slot->controller));
  }
  a_.slot->controller = a_.controller_id;
  a_.slot->last_accept_ms = now;
  return true;
}

bool InputGateLoop::poll_and_send() {
  auto text = poll_clipboard(clip_, a_.clock->now());
  // No new text is not a failure; false is kept for a viewer that can no longer be sent to, which
  // ends the loop.
  if (!text) return true;
  bool allowed = a_.clipboard_allowed && (!a_.clipboard_sync || a_.clipboard_sync());
  if (!allowed) return true;
  return a_.send && a_.send(proto::Clipboard{std::move(*text)});
}

bool InputGateLoop::cycle(std::chrono::nanoseconds wait) {
  if (finished_) return false;
  update_gate();

  std::optional<proto::Msg> msg;
  base::RecvStatus st = base::RecvStatus::Empty;
  if (pending_) {
    msg = std::move(pending_);
    // Moving from an optional leaves it engaged, so without the reset the same message would be
    // taken again next turn.
    pending_.reset();
    st = base::RecvStatus::Value;
  } else {
    msg = a_.input.try_recv(&st);
    if (!msg && st == base::RecvStatus::Empty && wait.count() > 0) {
      wake_->wait(wait);
      msg = a_.input.try_recv(&st);
    }
  }
  if (!msg && st == base::RecvStatus::Closed) return false;

  bool poll = true;
  if (msg) {
    // Only the newest of a run of pointer moves is injected.
    while (std::holds_alternative<proto::MouseMove>(*msg)) {
      base::RecvStatus s2;
      auto next = a_.input.try_recv(&s2);
      if (!next) break;
      if (std::holds_alternative<proto::MouseMove>(*next)) {
        msg = std::move(next);
      } else {
        // The first other message is kept for the next turn, so a click after a run of moves lands
        // after the last of them.
        pending_ = std::move(next);
        break;
      }
    }
    bool input = is_input_message(*msg);
    bool handle = true;
    // Asked again because the wait above may have lasted long enough for a pause or local input to
    // begin since update_gate.
    if (input && gate_state(*a_.bar, clock_ms(*a_.clock)) != InputGate::Open) {
      handle = false;
      poll = false;
    } else if (input && !controller_allows()) {
      // Another session has control now, so keys this one still holds must not stay down under it.
      release_if_held();
      handle = false;
      poll = false;
    }
    if (handle) {
      if (input && a_.input_accepted) a_.input_accepted();
      if (is_file_message(*msg)) {
        if (a_.file_message) a_.file_message(*msg);
      } else {
        ScreenRect rect = a_.capture_rect ? a_.capture_rect() : a_.backend->virtual_desktop();
        auto status = inject_input(*injector_, clip_, *msg, rect, a_.clipboard_sync ? a_.clipboard_sync() : true);
        if (status && a_.set_status) a_.set_status(base::fmt("Sondertaste: {}", *status));
      }
    }
  }
  if (poll && !poll_and_send()) return false;
  if (a_.session_stop && a_.session_stop->load()) return false;
  return true;
}

std::chrono::nanoseconds InputGateLoop::next_wait() const {
  constexpr std::chrono::nanoseconds kHeldWait = std::chrono::milliseconds(40), kPollWait = std::chrono::milliseconds(250);
  // Nothing due by the clock: messages, clipboard changes and the session's end (its input
  // channel closes) wake the gate; the turn is only a safety net.
  constexpr std::chrono::nanoseconds kIdleWait = std::chrono::seconds(2);
  // The finished test comes first because finish() destroys the injector that the other tests
  // read.
  if (finished_ || !injector_->held_keys.empty() || !injector_->held_buttons.empty()) return kHeldWait;
  if (!clip_.available || !clip_.access) return kIdleWait;
  // Told of changes: the clock matters only when one came before the clipboard was due.
  if (clip_tells_ && clip_.has_seq && clip_.access->sequence() == clip_.last_seq) return kIdleWait;
  // A poll due in 10 ms waits 40 ms, and one due in 900 ms waits 250 ms.
  return std::clamp<std::chrono::nanoseconds>(clip_.next_poll - a_.clock->now(), kHeldWait, kPollWait);
}

void InputGateLoop::finish() {
  if (finished_) return;
  finished_ = true;
  {
    std::lock_guard lk(a_.slot->mu);
    // Another session may have taken over already, and its claim must stay.
    if (a_.slot->controller == a_.controller_id) {
      a_.slot->controller = 0;
      a_.slot->last_accept_ms = 0;
    }
  }
  // Must come before the injector is destroyed, because the injector holds the list of what is
  // down.
  release_held_keys(*injector_);
  pending_.reset();
  injector_.reset();
}

void input_gate(InputGateArgs args) {
  base::set_current_thread_name("input_gate");
  // Copied before args is moved into the loop, so a stop set early is seen before the first turn.
  auto stop = args.session_stop;
  InputGateLoop loop(std::move(args));
  if (stop && stop->load()) return;
  while (loop.cycle(loop.next_wait())) {
  }
}

}  // namespace hostside
