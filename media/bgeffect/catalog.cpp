#include "media/bgeffect/catalog.hpp"

#include <mutex>

namespace bgeffect::catalog {
namespace {
std::mutex g_mu;
BackgroundState g_state;
}  // namespace

BackgroundState load_state() {
  std::lock_guard lk(g_mu);
  return g_state;
}

void store_state(BackgroundState state) {
  std::lock_guard lk(g_mu);
  g_state = std::move(state);
}

}  // namespace bgeffect::catalog
