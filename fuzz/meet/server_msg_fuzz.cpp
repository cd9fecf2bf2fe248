// Server messages from the network, applied one after another to one room state.
// The input is split at line breaks so that sequences (welcome, joins, leaves) occur.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "meet/signal/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto state = std::make_shared<meetsig::SharedState>();
  auto [tx, rx] = base::channel<meetsig::MeetEvent>();
  auto [ctl_tx, ctl_rx] = base::channel<meetsig::CtlItem>();
  if (size > 0 && data[0] & 1) state->state.ctl_sink = ctl_tx;
  if (size > 0 && data[0] & 2) state->state.fern_ziel = 1;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    auto nl = in.find('\n');
    meetsig::handle_server_message(in.substr(0, nl), tx, state);
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
    while (rx.try_recv()) {
    }
  }
  auto s = meetsig::snapshot_state(state);
  // The lists keep one entry per id.
  for (size_t i = 0; i < s.leute.size(); ++i)
    for (size_t j = i + 1; j < s.leute.size(); ++j)
      if (s.leute[i].id == s.leute[j].id) __builtin_trap();
  return 0;
}
