// The body of the background-effect worker thread: normal priority first, then
// the worker itself. The worker and its graphics-card factory come from the
// background-effect subsystem; they are passed in, so this body needs neither.
#pragma once

#include <memory>
#include <utility>

#include "media/audio/threadprio.hpp"

namespace bgeffect {

// Runs `worker_main(state, factory)` on the calling thread at normal priority; the
// thread's references are released when it returns.
template <class State, class Factory, class Main>
void worker_thread(std::shared_ptr<State> state, std::shared_ptr<Factory> factory, Main&& worker_main) {
  threadprio::raise_current_thread(threadprio::ThreadClass::Background);
  std::forward<Main>(worker_main)(std::move(state), std::move(factory));
}

}  // namespace bgeffect
