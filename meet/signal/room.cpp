#include "meet/signal/room.hpp"

namespace meetsig {

MeetSigLink::MeetSigLink(base::Receiver<MeetEvent> ev, base::Sender<SigCommand> cmds, std::shared_ptr<SharedState> st)
    : events(std::move(ev)), commands(std::move(cmds)), state(std::move(st)) {}

MeetSigLink& MeetSigLink::operator=(MeetSigLink&& o) noexcept {
  if (this != &o) {
    release();
    events = std::move(o.events);
    commands = std::move(o.commands);
    state = std::move(o.state);
  }
  return *this;
}

MeetSigLink::~MeetSigLink() { release(); }

void MeetSigLink::release() {
  // The server hears "leave" before the command queue closes.
  if (commands) commands.send(cmd::Leave{});
  events.close();
  commands = base::Sender<SigCommand>();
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
