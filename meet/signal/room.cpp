/*
 * Carries commands from the UI to the signalling thread and brings that thread to an end in order.
 * Senders and the one receiver share a queue whose mutex also guards the sender count, the
 * receiver flag and the waker, so a command either lands before the close or is refused. Releasing
 * a link queues Leave, drops its sender, waits for the loop and joins the thread. The room state
 * has a lock of its own.
 */
#include "meet/signal/room.hpp"

namespace meetsig {

CommandSender::CommandSender(std::shared_ptr<CommandQueue> q) : q_(std::move(q)) {
  if (!q_) return;
  std::lock_guard lk(q_->mu);
  ++q_->senders;
}

// Goes through the counting constructor, so a copy counts as one more sender; a move takes the
// pointer over and leaves the count alone.
CommandSender::CommandSender(const CommandSender& o) : CommandSender(o.q_) {}

CommandSender::~CommandSender() {
  if (!q_) return;
  std::lock_guard lk(q_->mu);
  // The loop ends once no command can come any more.
  if (--q_->senders == 0 && q_->waker) q_->waker();
}

bool CommandSender::send(SigCommand c) const {
  if (!q_) return false;
  std::lock_guard lk(q_->mu);
  if (!q_->receiver_alive) return false;
  q_->queue.push_back(std::move(c));
  if (q_->waker) q_->waker();
  return true;
}

std::optional<SigCommand> CommandReceiver::try_recv(bool* closed) {
  if (!q_) {
    if (closed) *closed = true;
    return std::nullopt;
  }
  std::lock_guard lk(q_->mu);
  // Worked out before the pop: with one command left and no sender, this call returns the command
  // and reports false, and the next returns none and reports true.
  if (closed) *closed = q_->queue.empty() && q_->senders == 0;
  if (q_->queue.empty()) return std::nullopt;
  SigCommand c = std::move(q_->queue.front());
  q_->queue.pop_front();
  return c;
}

void CommandReceiver::set_waker(std::function<void()> w) {
  if (!q_) return;
  std::lock_guard lk(q_->mu);
  q_->waker = std::move(w);
}

void CommandReceiver::close() {
  if (!q_) return;
  std::lock_guard lk(q_->mu);
  q_->receiver_alive = false;
  q_->queue.clear();
  // Otherwise the last sender's destructor would still call into a loop that has ended.
  q_->waker = nullptr;
}

std::pair<CommandSender, CommandReceiver> command_channel() {
  auto q = std::make_shared<CommandQueue>();
  return {CommandSender(q), CommandReceiver(q)};
}

MeetSigLink::MeetSigLink(base::Receiver<MeetEvent> ev, CommandSender cmds, std::shared_ptr<SharedState> st,
                         std::thread thread)
    : events(std::move(ev)), commands(std::move(cmds)), state(std::move(st)), thread_(std::move(thread)) {}

MeetSigLink& MeetSigLink::operator=(MeetSigLink&& o) noexcept {
  if (this != &o) {
    // Must come first: assigning to a std::thread that is still joinable terminates the process.
    release();
    events = std::move(o.events);
    commands = std::move(o.commands);
    state = std::move(o.state);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

MeetSigLink::~MeetSigLink() { release(); }

void MeetSigLink::hang_up() {
  // The server hears "leave" before the command queue closes.
  if (commands) commands.send(cmd::Leave{});
  events.close();
  commands = CommandSender();
}

void MeetSigLink::release() {
  hang_up();
  if (thread_.joinable()) {
    // The loop gets a moment to say goodbye; then it is stopped, so that no
    // signalling thread outlives its handle (or the process's TLS library).
    if (state) {
      // The wait gives up the lock while it sleeps, but stop_loop runs with it held and so must
      // not lock `mu` itself.
      std::unique_lock lk(state->mu);
      if (!state->done_cv.wait_for(lk, std::chrono::milliseconds(1000), [&] { return state->loop_done; }) &&
          state->stop_loop)
        state->stop_loop();
    }
    // Outside the lock's scope, since the thread may need `mu` to finish.
    thread_.join();
  }
  state.reset();
}

State snapshot_state(const std::shared_ptr<SharedState>& shared) {
  if (!shared) return {};
  std::lock_guard lk(shared->mu);
  if (shared->poisoned) return {};
  return shared->state;
}

}  // namespace meetsig

namespace meetui {
void set_control_target(const std::shared_ptr<meetsig::SharedState>& shared, uint64_t peer) {
  if (!shared) return;
  std::lock_guard lk(shared->mu);
  if (shared->poisoned) return;
  shared->state.fern_ziel = peer;
}
}  // namespace meetui
