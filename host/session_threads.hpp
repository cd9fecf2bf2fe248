// Small threads beside a session: the host's red-frame notifier and the viewer's
// clipboard thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "app/host_state.hpp"
#include "base/clock.hpp"
#include "host/clipboard_sync.hpp"
#include "proto/msg.hpp"

namespace hostside {

// Tells the viewer whether the red frame shows: once at the start, then on every
// change, looking again after each `wait` (which returns on a change of the host bar's
// registry), until `stop` is set or `send` fails (a closed channel).
void red_frame_notifier(const std::shared_ptr<std::atomic<bool>>& stop,
                        const std::function<bool(const proto::Msg&)>& send, const std::function<bool()>& shown,
                        const std::function<void()>& wait);
// Starts the notifier thread of a live host session.
void start_red_frame_notifier(std::shared_ptr<std::atomic<bool>> stop, std::function<bool(const proto::Msg&)> send);

}  // namespace hostside

namespace viewer {

// While the viewer session is connected: brings received clipboard texts onto the
// local clipboard (once each) and sends local changes. It starts from the current
// clipboard, so what was copied before the session is not sent unasked.
void clipboard_sync_thread(app_core::HostState& shared, hostside::ClipboardAccess& clipboard, base::Clock& clock,
                           std::chrono::milliseconds every = std::chrono::milliseconds(150));
// Runs clipboard_sync_thread on the system clipboard on a thread of its own, at most
// one per record at a time (a session that follows at once keeps the running one).
void start_clipboard_sync(std::shared_ptr<app_core::HostState> shared);

}  // namespace viewer
