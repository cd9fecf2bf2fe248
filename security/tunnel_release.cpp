/*
 * Reads a release announcement out of feed JSON and checks its signature. Parsing is lenient: a
 * missing or wrongly typed field stays empty or 0. verify_tunnel_release must therefore pass
 * before a field is acted on, since parsing establishes nothing about where the values came from.
 */
#include "security/tunnel_release.hpp"

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "security/ed25519.hpp"
#include "security/relay_keys.hpp"

namespace update {
namespace {

using nlohmann::json;

std::string str_of(const json& f, const char* key) {
  auto it = f.find(key);
  if (it == f.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

}  // namespace

std::optional<TunnelRelease> tunnel_release_from_feed(const json& feed) {
  if (!feed.is_object()) return std::nullopt;
  TunnelRelease r;
  r.version = str_of(feed, "tunnel_version");
  r.sha256 = lower(str_of(feed, "tunnel_sha256"));
  r.url = str_of(feed, "tunnel_url");
  r.sig = lower(str_of(feed, "tunnel_sig"));
  if (auto it = feed.find("tunnel_size"); it != feed.end()) {
    // The parser stores non-negative integers as unsigned; the second branch takes signed values
    // from documents built in code. A negative, fractional or quoted size leaves 0.
    if (it->is_number_unsigned()) r.size = it->get<uint64_t>();
    else if (it->is_number_integer() && it->get<int64_t>() >= 0) r.size = uint64_t(it->get<int64_t>());
  }
  if (r.sha256.empty() && r.url.empty()) return std::nullopt;
  return r;
}

std::optional<TunnelRelease> tunnel_release_from_feed_text(std::string_view feed) {
  // With exceptions off, malformed text gives a discarded value instead of a throw.
  json doc = json::parse(feed, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return tunnel_release_from_feed(doc);
}

std::string tunnel_signed_text(const TunnelRelease& r) {
  // Must match the signed bytes exactly: a size of 1234 ends the text as those four digits, with
  // no newline after them.
  return "od-tunnel-update-v1\n" + std::string(kTunnelPlatform) + "\n" + r.version + "\n" + r.sha256 + "\n" +
         std::to_string(r.size);
}

Status verify_tunnel_release(const TunnelRelease& r, std::string_view key_hex) {
  if (r.sig.empty()) return base::fail("unsigned feed refused");
  auto key = base::hex_decode(key_hex);
  if (!key || key->size() != 32 || !crypto::ed25519_valid_public_key(*key)) return base::fail("bad pubkey");
  auto sig = base::hex_decode(r.sig);
  if (!sig || sig->size() != 64) return base::fail("bad signature");
  if (r.url.size() < 8 || !r.url.starts_with("https://")) return base::fail("update URL must be https");
  if (!crypto::ed25519_verify(*key, *sig, base::as_bytes(tunnel_signed_text(r)))) return base::fail("signature invalid");
  return base::ok();
}

Status verify_tunnel_release(const TunnelRelease& r) { return verify_tunnel_release(r, crypto::tunnel_release_key_hex()); }

}  // namespace update
