// Request bodies at od-relay's two tunnel endpoints, against an in-memory store
// that holds one registered device.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "relay/tunnel_api.hpp"

namespace {

struct World {
  std::unique_ptr<relay::TunnelStore> store = *relay::TunnelStore::open(":memory:");
  relay::Signer signer;
  // Must stay declared after store and signer: members are initialized in declaration order and
  // this one uses both. Its clock always returns the same second.
  relay::TunnelApi api{*store, signer, [] { return int64_t(1'800'000'000); }};
  World() {
    auto dir = std::filesystem::temp_directory_path() / "od-fuzz-relay-key";
    std::filesystem::create_directories(dir);
    signer = *relay::Signer::load_or_create(dir);
    relay::TunnelDevice d;
    d.vnid = "123456789";
    d.org = 7;
    d.key_pin = "sha256:" + std::string(64, 'a');
    d.cert_pem = "x";
    d.tunnel_enabled = true;
    (void)store->put_device(d);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and kept for the whole process, so store changes made by one request
  // are still there for the next.
  static World w;
  if (size == 0) return 0;
  relay::ApiRequest req;
  req.method = "POST";
  // The lowest bit of the first byte picks the endpoint and the remaining bytes are the body: 0x03
  // goes to enrol, 0x02 to allow.
  req.target = (data[0] & 1) ? "/vn/org/tunnel/enrol" : "/vn/org/tunnel/allow";
  req.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto r = relay::handle_tunnel_api(req, w.api);
  if (r.status == 200 && req.target.ends_with("/enrol")) std::abort();  // nothing unsigned enrols
  return 0;
}
