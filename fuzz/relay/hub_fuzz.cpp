// The relay's pairing hub under random sequences of connections, messages and
// closes from several peers. Besides raw bytes the input can pick well-formed
// messages that reach deep states (registered hosts, pending and paired sessions).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "net/relay_msg.hpp"
#include "relay/hub.hpp"

namespace {

struct FuzzPeer : relay::Peer {
  std::vector<std::string> texts;
  bool closed = false;
  void send_text(std::string t) override {
    // Texts after the 64th are dropped, so harvest learns nothing more from this peer until a new
    // FuzzPeer takes its slot.
    if (texts.size() < 64) texts.push_back(std::move(t));
  }
  void send_binary(std::string) override {}
  void close() override { closed = true; }
  std::string remote_address() const override { return "127.0.0.1"; }
  // Remembers the newest id and sid this peer was told about.
  void harvest(std::string& id, std::string& sid) {
    for (; seen < texts.size(); ++seen) {
      auto m = net::parse_relay_msg(texts[seen]);
      if (!m) continue;
      if (auto* in = std::get_if<net::Incoming>(&*m)) sid = in->sid;
      if (auto* r = std::get_if<net::Registered>(&*m)) id = r->id;
    }
  }
  // Index of the first text not yet harvested. Texts are only appended, so an old message is never
  // parsed again and can't overwrite a newer id.
  size_t seen = 0;
};

relay::Store& store() {
  // Opened once per process and shared by all inputs, while each input gets a new hub. The process
  // id in the path keeps parallel fuzzers apart.
  static std::unique_ptr<relay::Store> s = [] {
    auto dir = std::filesystem::temp_directory_path() / ("od-hub-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    return std::move(*relay::Store::open(dir / "relay.db"));
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto clock = std::make_shared<base::ManualClock>();
  relay::HubLimits lim;
  lim.pending_timeout = std::chrono::seconds(5);
  lim.idle_timeout = std::chrono::seconds(10);
  relay::Hub hub(store(), clock, lim);
  constexpr int kPeers = 6;
  std::shared_ptr<FuzzPeer> peers[kPeers];
  const std::string secrets[2] = {std::string(64, 'a'), std::string(64, 'b')};
  std::string last_id, last_sid;

  size_t i = 0;
  // Each record is an op byte, a peer byte, a length byte and the payload. Bytes 13, 7, 2, 'h',
  // 'i' give op 1 on peer 1 with the text "hi". A missing length counts as 0, and a long one is
  // cut to what is left.
  while (i + 2 <= size) {
    uint8_t op = data[i] % 12, who = data[i + 1] % kPeers;
    i += 2;
    size_t len = i < size ? data[i++] : 0;
    len = std::min(len, size - i);
    std::string payload(reinterpret_cast<const char*>(data + i), len);
    i += len;
    auto& p = peers[who];
    // An empty slot is opened whatever the op says. A peer being replaced is closed first, so the
    // final count check stays fair.
    if (op == 0 || !p) {
      if (p) hub.on_close(p);
      p = std::make_shared<FuzzPeer>();
      hub.on_open(p);
      continue;
    }
    switch (op) {
      case 1: hub.on_text(p, payload); break;
      case 2: hub.on_binary(p, payload); break;
      case 3:
        hub.on_close(p);
        p.reset();
        break;
      // From here len also selects variants: 3 picks the second secret and passes false, 4 picks
      // the first and passes true.
      case 4: hub.on_text(p, net::host_register_text(secrets[len % 2], "PC", len % 3 != 0)); break;
      case 5: hub.on_text(p, net::connect_text(last_id, len % 2 ? "tok" : "")); break;
      case 6: hub.on_text(p, net::build_relay_msg(net::HostAttach{secrets[len % 2], last_sid})); break;
      case 7: hub.on_text(p, net::build_relay_msg(net::SessionRefuse{last_sid, "max_sessions"})); break;
      case 8: hub.on_text(p, net::build_relay_msg(net::Bye{len % 2 ? std::optional<std::string>("host_ended") : std::nullopt})); break;
      case 9:
        // Time moves only here, by at most 25.5 s. A length of 51 gives 5.1 s, past the pending
        // limit but not the idle one.
        clock->advance(std::chrono::milliseconds(len * 100));
        hub.tick();
        break;
      // Ops 10 and 11 end up here.
      default: hub.on_text(p, net::build_relay_msg(net::SessionInfo{"remote", payload})); break;
    }
    for (auto& q : peers)
      if (q) q->harvest(last_id, last_sid);
  }
  for (auto& p : peers)
    if (p) hub.on_close(p);
  if (hub.session_count() != 0 || hub.online_hosts() != 0) std::abort();  // everything ends with its connections
  return 0;
}
