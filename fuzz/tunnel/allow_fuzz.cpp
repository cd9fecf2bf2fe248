// Signed allow-list documents from the relay. Half the inputs are signed with a
// key the check trusts, so the payload rules are reached past the signature.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/json.hpp"
#include "relay/tunnel_sign.hpp"
#include "tunnel/config/allow.hpp"

namespace {

const relay::Signer& signer() {
  static relay::Signer s = [] {
    relay::Signer k;
    k.seed.assign(32, 7);
    // The public key of the fixed seed comes from a first signing round trip.
    auto dir = std::filesystem::temp_directory_path() / "od-fuzz-allow-key";
    std::filesystem::create_directories(dir);
    std::FILE* f = std::fopen((dir / "signing.key").c_str(), "w");
    std::fputs("0707070707070707070707070707070707070707070707070707070707070707\n", f);
    std::fclose(f);
    return *relay::Signer::load_or_create(dir);
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string doc = rest;
  if (data[0] & 1) {
    auto payload = nlohmann::json::parse(rest, nullptr, false);
    if (payload.is_discarded()) return 0;
    auto signed_doc = signer().sign_document(payload);
    if (!signed_doc) return 0;
    doc = *signed_doc;
  }
  allow::Stored st{1, int64_t(data[0]), 0, 0, doc};
  auto v = allow::verify(doc, signer().public_key, "123456789", (data[0] & 2) ? std::optional(st) : std::nullopt);
  if (auto* l = std::get_if<allow::AllowList>(&v)) {
    if (l->targets.size() > allow::kMaxTargets) std::abort();
    for (const auto& t : l->targets)
      if (t.port == 0 || t.port_id == 0) std::abort();
  }
  (void)allow::parse_gate(nlohmann::json::parse(rest, nullptr, false));
  return 0;
}
