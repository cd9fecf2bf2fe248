// Fork-join over picture bands on a few long-lived threads: the caller works on
// its own bands too and returns only when every band is done, so no band outlives
// the call. Starting threads per picture would cost more than a band takes.
#pragma once

#include <functional>

namespace bandpool {

// Runs band(i) for every i in [0, bands), on the calling thread and on up to
// helpers idle pool threads; safe to call from several threads at once.
void run(unsigned bands, unsigned helpers, const std::function<void(unsigned)>& band);

}  // namespace bandpool
