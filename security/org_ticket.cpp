/*
 * Decides whether a signed ticket from the network is admitted on this device, and admits each
 * nonce once while it is remembered. accept supplies the key, the time and the shared nonce
 * record, then calls check, which has open_inner verify and parse the text before it judges the
 * fields. Only accept changes the record, and it holds the record's mutex from pruning to
 * insertion, so two threads cannot both get the same ticket through.
 */
#include "security/org_ticket.hpp"

#include <chrono>
#include <limits>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "security/b64url.hpp"
#include "security/ed25519.hpp"
#include "security/relay_keys.hpp"

namespace orgticket {
namespace {

using nlohmann::json;

// A missing field, a non-integer and a value above the int64_t maximum (2^63, for example) all
// read as 0, so callers cannot tell them from a real 0.
int64_t int_field(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    return u > uint64_t(std::numeric_limits<int64_t>::max()) ? 0 : int64_t(u);
  }
  return 0;
}

std::string str_field(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string first_chars(const std::string& s, size_t n) {
  auto cps = base::utf8_decode(s);
  if (cps.size() > n) cps.resize(n);
  return base::utf8_encode(cps);
}

}  // namespace

const char* reject_name(Reject r) {
  switch (r) {
    case Reject::Format: return "Format";
    case Reject::Signature: return "Signature";
    case Reject::Device: return "Device";
    case Reject::Expired: return "Expired";
    case Reject::Reused: return "Reused";
  }
  return "Format";
}

Seen& seen() {
  static Seen s;
  return s;
}

std::optional<base::Bytes> b64url(std::string_view text) { return crypto::b64url_bits(text); }

std::variant<json, Reject> open_inner(std::string_view text, base::ByteView public_key) {
  if (text.size() <= 4 || !text.starts_with("odt1.")) return Reject::Format;
  size_t dot = text.rfind('.');
  // The prefix ends at index 4, so a last dot below 6 means the payload or the second dot is
  // missing. In "odt1.QQ.sig" the dot is at 7 and the payload is the 2 characters from index 5.
  if (dot == std::string_view::npos || dot < 6) return Reject::Format;
  auto sig = b64url(text.substr(dot + 1));
  if (!sig || sig->size() != 64) return Reject::Format;
  // Verified before the payload is decoded, so the JSON parser sees signed bytes only.
  if (!crypto::ed25519_verify(public_key, *sig, base::as_bytes(text.substr(0, dot)))) return Reject::Signature;
  auto payload = b64url(text.substr(5, dot - 5));
  if (!payload) return Reject::Format;
  std::string_view ptext = base::as_text(*payload);
  if (!base::is_valid_utf8(ptext)) return Reject::Format;
  json doc = json::parse(ptext, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Reject::Format;
  return doc;
}

std::variant<Ticket, Reject> check(std::string_view text, base::ByteView public_key, std::string_view device_id,
                                   int64_t now, const SeenMap& seen_nonces) {
  if (text.size() > kMaxTicketLength) return Reject::Format;
  auto inner = open_inner(text, public_key);
  if (auto* r = std::get_if<Reject>(&inner)) return *r;
  const json& p = std::get<json>(inner);
  if (int_field(p, "v") != 1 || p.contains("kind")) return Reject::Format;
  std::string digits;
  for (char c : device_id)
    if (c >= '0' && c <= '9') digits += c;
  // "123 456" is compared as "123456". An id without digits must be refused here, since a missing
  // d reads as an empty string and would match it.
  if (digits.empty() || str_field(p, "d") != digits) return Reject::Device;
  int64_t iat = int_field(p, "iat"), exp = int_field(p, "exp");
  using wide = __int128;  // no overflow for any 64-bit field values
  // With now = 1000, iat may be at most 1300 and exp at least 1000, both inclusive. exp may lie at
  // most 60 after iat: 1000 to 1060 passes, 1000 to 1061 does not.
  if (wide(iat) > wide(now) + 300 || exp < now || wide(exp) - wide(iat) > 60) return Reject::Expired;
  std::string nonce = str_field(p, "x");
  if (nonce.size() < 16) return Reject::Format;
  if (seen_nonces.contains(nonce)) return Reject::Reused;
  Ticket t;
  std::string role = str_field(p, "r");
  t.name = first_chars(str_field(p, "n"), 80);
  t.nonce = std::move(nonce);
  t.user = int_field(p, "u");
  t.org = int_field(p, "o");
  t.exp = exp;
  t.no_confirm = int_field(p, "nc") == 1 && role == "admin";
  t.corvo = str_field(p, "p") == "corvo" && role == "admin";
  return t;
}

std::variant<Ticket, Reject> accept(std::string_view text, std::string_view device_id, const base::Clock& clock) {
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  if (now < 0) now = 0;
  auto key = base::hex_decode(crypto::org_ticket_key_hex());
  base::Bytes k = key ? *key : base::Bytes{};
  Seen& s = seen();
  std::lock_guard lk(s.mu);
  // A nonce with exp 1000 is forgotten from 1600 on. check refuses that ticket as expired from
  // 1001, so the extra 600 seconds keep a replay out even if the clock is set back by less than
  // that.
  std::erase_if(s.nonces, [&](const auto& e) { return __int128(e.second) + 600 <= __int128(now); });
  auto r = check(text, k, device_id, now, s.nonces);
  if (auto* t = std::get_if<Ticket>(&r)) s.nonces.emplace(t->nonce, t->exp);
  return r;
}

}  // namespace orgticket
