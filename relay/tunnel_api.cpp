/*
 * Lets a PC register its tunnel key and later fetch its allow list with that key. enrol checks a
 * credential, ties it to the certificate through a signature and stores the device; allow finds
 * that device again by ID and key pin, and checks a signature and a rising timestamp before it
 * answers. Both take their body through read_body and return a ready ApiResponse at the first
 * failed check. The device row links the two: enrol resets its `last_ts`, allow moves it forward,
 * and gate_view turns its gate fields into what the PC is told.
 */
#include "relay/tunnel_api.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <memory>

#include "base/bytes.hpp"
#include "base/digits.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "security/org_ticket.hpp"

namespace relay {
namespace {

using nlohmann::json;

// Invalid UTF-8 in a message is replaced, since dump() would otherwise throw.
ApiResponse reply(unsigned status, const json& j) {
  return {status, j.dump(-1, ' ', false, json::error_handler_t::replace)};
}
ApiResponse refuse(unsigned status, const char* error, const std::string& message) {
  return reply(status, {{"error", error}, {"message", message}});
}

struct X509Free { void operator()(X509* x) const { X509_free(x); } };

struct Cert {
  std::unique_ptr<X509, X509Free> x;
  std::string pin;
};

// The certificate's key pin, over its SubjectPublicKeyInfo bytes as carried.
std::optional<Cert> parse_cert(const std::string& pem) {
  // The BIO reads `pem` in place without a copy, so the text must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
  Cert c;
  c.x.reset(b ? PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!c.x) return std::nullopt;
  X509_PUBKEY* pk = X509_get_X509_PUBKEY(c.x.get());
  // The first call only measures. The second writes and moves `p` past the end, which is why `p`
  // is separate from the buffer.
  int n = i2d_X509_PUBKEY(pk, nullptr);
  if (n <= 0) return std::nullopt;
  base::Bytes spki(static_cast<size_t>(n));
  unsigned char* p = spki.data();
  i2d_X509_PUBKEY(pk, &p);
  unsigned char md[32];
  SHA256(spki.data(), spki.size(), md);
  c.pin = "sha256:" + base::hex_encode(base::ByteView(md, 32));
  return c;
}

bool verify_p256(X509* cert, std::string_view message, std::string_view sig_hex) {
  auto sig = base::hex_decode(sig_hex);
  // A DER-encoded P-256 signature takes at most 72 bytes, so 80 leaves room while longer input is
  // turned away before any key work.
  if (!sig || sig->empty() || sig->size() > 80) return false;
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC || EVP_PKEY_get_bits(key) != 256) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// A JSON object body, or the refusal to send.
std::variant<json, ApiResponse> read_body(const ApiRequest& req) {
  if (req.method != "POST") return reply(405, {{"error", "method not allowed"}});
  if (req.body.size() > kMaxTunnelBody) return refuse(413, "too_large", "request body too large");
  if (!base::is_valid_utf8(req.body)) return refuse(400, "bad_request", "body is not UTF-8");
  // With exceptions off, a syntax error yields a discarded value, which is tested next.
  json j = json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return refuse(400, "bad_request", "body is not a JSON object");
  return j;
}

// Returns a pointer into `j`, valid only while that object lives; null when the key is missing or
// not a string.
const std::string* text(const json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

std::optional<int64_t> integer(const json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  // Values above INT64_MAX would turn negative in the signed result. A number written as 1.0 is a
  // float and is refused above.
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
  return it->get<int64_t>();
}

// What both credential kinds boil down to. An empty nonce makes enrol skip its reuse check.
struct Verified {
  int64_t org = 0;
  std::string nonce;  // organisation tickets only
  int64_t exp = 0;
};

// Opens the credential with the signer's public key and branches on its payload: one with a `kind`
// must be an enrol token and is checked here, one without goes to orgticket::check. `vnid` must
// already be reduced to digits.
std::variant<Verified, ApiResponse> check_credential(const std::string& cred, const std::string& vnid, TunnelApi& api) {
  int64_t now = api.now();
  if (cred.size() > 65536) return refuse(403, "bad_ticket", "credential too long");
  auto inner = orgticket::open_inner(cred, api.signer.public_key);
  if (auto* r = std::get_if<orgticket::Reject>(&inner))
    return refuse(403, "bad_ticket", std::string("credential refused: ") + orgticket::reject_name(*r));
  const json& p = std::get<json>(inner);
  if (p.contains("kind")) {
    const std::string* kind = text(p, "kind");
    if (!kind || *kind != "tunnel-enrol" || integer(p, "v") != 1)
      return refuse(403, "bad_ticket", "credential is not a tunnel enrol token");
    // The ID may be under `vnid` or `d`, as text or as a number; a number is dumped to text so
    // both forms compare alike.
    const json& id = p.contains("vnid") ? p["vnid"] : p.contains("d") ? p["d"] : json();
    std::string tid = id.is_string() ? id.get<std::string>() : id.is_number() ? id.dump() : std::string();
    if (base::digits_of(tid).empty() || base::digits_of(tid) != vnid) return refuse(403, "wrong_device", "token is for another PC");
    auto org = integer(p, "org");
    if (!org) org = integer(p, "o");
    auto iat = integer(p, "iat").value_or(0), exp = integer(p, "exp").value_or(0);
    using wide = __int128;
    // The token may start up to 300 s ahead and last at most 600 s: at now=1000, iat=1300 with
    // exp=1900 passes and iat=1301 fails. Missing times count as 0 and fail. The 128-bit type
    // keeps the sums and differences of extreme values from overflowing.
    if (!(wide(iat) <= wide(now) + 300 && exp >= now && iat < exp && wide(exp) - wide(iat) <= 600))
      return refuse(403, "expired", "enrol token expired");
    if (!org || *org < 1) return refuse(403, "bad_ticket", "token names no organisation");
    return Verified{*org, {}, exp};
  }
  auto t = orgticket::check(cred, api.signer.public_key, vnid, now, {});
  if (auto* r = std::get_if<orgticket::Reject>(&t))
    return refuse(403, "bad_ticket", std::string("org ticket refused: ") + orgticket::reject_name(*r));
  const auto& tk = std::get<orgticket::Ticket>(t);
  return Verified{tk.org, tk.nonce, tk.exp};
}

// Nothing is written until the credential, the organisation, the key pin and the signature have
// all been accepted.
ApiResponse enrol(const ApiRequest& req, TunnelApi& api) {
  auto body = read_body(req);
  if (auto* r = std::get_if<ApiResponse>(&body)) return *r;
  const json& j = std::get<json>(body);
  const std::string *device_id = text(j, "device_id"), *cert_pem = text(j, "cert_pem"), *kind = text(j, "kind"),
                    *sig = text(j, "pop_sig_hex"), *spki = text(j, "spki_sha256"), *ticket = text(j, "ticket");
  auto org = integer(j, "org");
  if (!device_id || !cert_pem || !kind || !sig || !spki || !ticket || !org || integer(j, "v") != 1)
    return refuse(400, "bad_request", "enrol request lacks a field or has a wrong type");
  if (*kind != "od-tunnel-enrol") return refuse(400, "bad_request", "not an enrol request");
  // The digits are the store key, while the signed message below uses `device_id` exactly as sent.
  std::string vnid = base::digits_of(*device_id);
  if (vnid.empty() || vnid.size() > 32) return refuse(400, "bad_request", "device_id holds no digits");

  auto checked = check_credential(*ticket, vnid, api);
  if (auto* r = std::get_if<ApiResponse>(&checked)) return *r;
  const Verified& v = std::get<Verified>(checked);
  if (v.org != *org) return refuse(403, "wrong_org", "credential is for organisation " + std::to_string(v.org));

  auto cert = parse_cert(*cert_pem);
  if (!cert) return refuse(400, "bad_cert", "cert_pem is not an X.509 certificate");
  if (cert->pin != *spki) return refuse(400, "bad_cert", "spki_sha256 is not the certificate's key pin");
  unsigned char md[32];
  SHA256(reinterpret_cast<const unsigned char*>(ticket->data()), ticket->size(), md);
  std::string ticket_hash = base::hex_encode(base::ByteView(md, 32));
  // The client must sign these exact five lines, with no newline at the end. Including the
  // ticket's hash ties the proof to this one credential, so the signature cannot be used with
  // another.
  std::string msg = "od-tunnel-enrol-v1\n" + *device_id + "\n" + std::to_string(*org) + "\n" + *spki + "\n" + ticket_hash;
  if (!verify_p256(cert->x.get(), msg, *sig)) return refuse(403, "bad_signature", "proof signature does not verify");

  auto existing = api.store.device(vnid);
  if (!existing) return refuse(500, "store", existing.error().text());
  // True when this key is already registered for this organisation; the nonce check and the short
  // answer below both depend on it.
  bool same = *existing && (*existing)->key_pin == *spki && (*existing)->org == *org;
  // A captured ticket must not enrol a second key; the identical request may be posted again.
  if (!v.nonce.empty()) {
    auto seen = api.store.nonce_seen(v.nonce);
    if (!seen) return refuse(500, "store", seen.error().text());
    // A used nonce passes only if the stored device has the same key, organisation and ticket
    // hash, as when a client repeats a request whose answer was lost.
    if (*seen && !(same && (*existing)->ticket_hash == ticket_hash))
      return refuse(403, "ticket_reused", "this ticket was used already");
  }
  // Recorded before the device is written, so a failure here leaves the device row as it was.
  if (!v.nonce.empty())
    if (auto st = api.store.record_nonce(v.nonce, v.exp); !st) return refuse(500, "store", st.error().text());
  // The row stays untouched. In particular `last_ts` is kept, so allow requests already used
  // remain refused.
  if (same) {
    return reply(200, {{"ok", true}, {"vnid", vnid}, {"org", *org}, {"rekey", false}, {"unchanged", true},
                       {"tunnel_enabled", (*existing)->tunnel_enabled}});
  }
  // Starting from the stored row carries the tunnel switch, gate and probe end over to the new
  // key. `rekey` is true whenever a row existed, even if only the organisation changed.
  TunnelDevice d = *existing ? **existing : TunnelDevice{};
  bool rekey = existing->has_value();
  d.vnid = vnid;
  d.org = *org;
  d.key_pin = *spki;
  d.cert_pem = *cert_pem;
  d.registered = api.now();
  d.ticket_hash = ticket_hash;
  // A newly written registration starts its own timestamp sequence, so the first allow request
  // need only be above 0 and within the clock window.
  d.last_ts = 0;
  if (!rekey) {
    // A new device starts switched off. Its gate says "on", but gate_view reports "off" until
    // `tunnel_enabled` is set.
    d.tunnel_enabled = false;
    d.gate = "on";
    d.probe_end = 0;
  }
  if (auto st = api.store.put_device(d); !st) return refuse(500, "store", st.error().text());
  return reply(200, {{"ok", true}, {"vnid", vnid}, {"org", *org}, {"rekey", rekey}, {"unchanged", false},
                     {"tunnel_enabled", d.tunnel_enabled}});
}

// The caller proves itself with its registered key alone, so no ticket is needed here. The
// certificate's pin must match the stored one before its signature counts for anything.
ApiResponse allow(const ApiRequest& req, TunnelApi& api) {
  auto body = read_body(req);
  if (auto* r = std::get_if<ApiResponse>(&body)) return *r;
  const json& j = std::get<json>(body);
  const std::string *cert_pem = text(j, "cert_pem"), *sig = text(j, "sig"), *vnid_text = text(j, "vnid");
  auto ts = integer(j, "ts");
  if (!cert_pem || !sig || !vnid_text || !ts) return refuse(400, "bad_request", "allow request lacks a field");
  std::string vnid = base::digits_of(*vnid_text);
  auto cert = parse_cert(*cert_pem);
  if (!cert) return refuse(400, "bad_cert", "cert_pem is not an X.509 certificate");
  auto dev = api.store.device(vnid);
  if (!dev) return refuse(500, "store", dev.error().text());
  if (vnid.empty() || !*dev || (*dev)->key_pin != cert->pin)
    return refuse(403, "unknown_key", "this device key is not registered for PC " + vnid);
  // Signed over the ID text as sent, not over its digits.
  std::string msg = "od-tunnel-allow-v1\n" + *vnid_text + "\n" + std::to_string(*ts);
  if (!verify_p256(cert->x.get(), msg, *sig)) return refuse(403, "bad_signature", "request signature does not verify");
  int64_t now = api.now();
  if (*ts < now - kAllowClockSkew || *ts > now + kAllowClockSkew)
    return refuse(400, "clock", "request time is more than 5 minutes off the relay's clock");
  // Must be strictly newer: after 1000, another 1000 gets 409 and 1001 passes.
  if (*ts <= (*dev)->last_ts) return refuse(409, "replayed", "request is not newer than the last one");
  // Stored before the list is read, so this timestamp is used up even if a later step fails.
  if (auto st = api.store.set_last_ts(vnid, *ts); !st) return refuse(500, "store", st.error().text());
  // `dev` was read before `last_ts` changed, which does no harm because gate_view does not use
  // that field.
  GateView g = gate_view(**dev, now);
  auto list = api.store.allow(vnid);
  if (!list) return refuse(500, "store", list.error().text());
  json out{{"gate", g.gate}};
  if (g.gate == "probe") out["probe_left_s"] = g.probe_left_s;
  // The 404 still carries the gate, so a PC without a list learns its state.
  if (!*list) return reply(404, out);
  out["allow"] = (*list)->document;
  return reply(200, out);
}

}  // namespace

// The switch wins over the gate. A probe ending at 1060 gives 60 s left at 1000 and "off" from
// 1060 on, without a change to the stored gate. Any gate text other than "off" and "probe" counts
// as "on".
GateView gate_view(const TunnelDevice& d, int64_t now) {
  if (!d.tunnel_enabled || d.gate == "off") return {"off", 0};
  if (d.gate == "probe") {
    if (d.probe_end > now) return {"probe", d.probe_end - now};
    return {"off", 0};
  }
  return {"on", 0};
}

bool is_tunnel_api_path(std::string_view path) { return path == "/vn/org/tunnel/enrol" || path == "/vn/org/tunnel/allow"; }

ApiResponse handle_tunnel_api(const ApiRequest& req, TunnelApi& api) {
  // Cuts off the query string; without a '?', find returns npos and substr keeps the whole target.
  std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));
  if (path == "/vn/org/tunnel/enrol") return enrol(req, api);
  if (path == "/vn/org/tunnel/allow") return allow(req, api);
  return reply(404, {{"error", "not found"}});
}

}  // namespace relay
