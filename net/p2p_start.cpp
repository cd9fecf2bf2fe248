/*
 * Brings up one side's direct path in a detached coroutine. Both public start functions spawn
 * start_task, which gathers the candidates, sends the offer and only then starts probing and
 * receiving. The viewer passes a picture sink and no outgoing queue, the host the reverse.
 */
#include "net/p2p_start.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/host_state.hpp"
#include "app/logs.hpp"
#include "net/codec.hpp"
#include "net/p2p_start_impl.hpp"
#include "net/p2p_endpoint_impl.hpp"
#include "net/p2p_tasks.hpp"
#include "net/runtime.hpp"
#include "net/stun_query_impl.hpp"

namespace p2p {
namespace asio = boost::asio;
using asio::awaitable;

namespace {

bool is_loopback(const std::string& candidate) { return candidate.rfind("127.", 0) == 0; }

// The parameters are taken by value because the coroutine outlives the call that spawned it.
awaitable<void> start_task(EndpointPtr ep, std::shared_ptr<PictureSink> pictures, EncodedSink outgoing,
                           std::shared_ptr<app_core::HostState> state) {
  auto own = co_await gather_candidates(*ep);
  main::capture_log("p2p eigene Kandidaten: " + quoted_list(own));
  proto::P2pOffer offer{0, own};
  if (ep->side() == crypto::Side::Viewer) {
    if (state) state->send_msg(std::move(offer));
  } else if (outgoing) {
    (void)outgoing(proto::encode(offer));  // a closed queue loses the offer; the relay carries on
  }
  // The endpoint may have been stopped while the candidates were gathered; then neither loop is
  // started.
  if (ep->stopped()) co_return;
  probe_loop(ep, state);
  receive_loop(ep, std::move(pictures), std::move(state));
}

}  // namespace

std::string quoted_list(const std::vector<std::string>& texts) {
  std::string s = "[";
  for (size_t i = 0; i < texts.size(); ++i) s += (i ? ", \"" : "\"") + texts[i] + "\"";
  return s + "]";
}

awaitable<std::vector<std::string>> gather_candidates(P2pEndpoint& ep) {
  std::vector<std::string> out;
  // This one flag governs both the local address and the STUN answers.
  const bool loopback_ok = local_ip_overridden();
  const uint16_t port = ep.local_port();
  if (auto ip = local_ip()) {
    std::string c = *ip + ":" + std::to_string(port);
    if (!is_loopback(c) || loopback_ok) out.push_back(c);
  }
  for (const auto& server : stun_servers()) {
    if (ep.stopped()) break;
    auto r = co_await stun_query(ep.net().socket, server);
    if (!r) {
      main::capture_log("stun " + server + ": " + r.error().text());
      continue;
    }
    std::string c = r->text();
    if (is_loopback(c) && !loopback_ok) {
      main::capture_log("stun " + server + ": loopback address in the STUN reply");
      // A loopback answer is treated like a failed query: the next server is tried.
      continue;
    }
    // Without NAT the STUN answer can equal the local candidate, which must not be offered twice.
    // The search ends here either way, since one usable answer is enough.
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    break;
  }
  co_return out;
}

void start_viewer_path(EndpointPtr ep, std::shared_ptr<PictureSink> pictures,
                       std::shared_ptr<app_core::HostState> state) {
  // The empty braces are the viewer's absent outgoing queue; its offer leaves through `state`.
  asio::co_spawn(asio::make_strand(main::runtime()), start_task(std::move(ep), std::move(pictures), {}, std::move(state)),
                 asio::detached);
}

void start_host_path(EndpointPtr ep, EncodedSink outgoing, std::shared_ptr<app_core::HostState> state) {
  asio::co_spawn(asio::make_strand(main::runtime()), start_task(std::move(ep), nullptr, std::move(outgoing), std::move(state)),
                 asio::detached);
}

}  // namespace p2p
