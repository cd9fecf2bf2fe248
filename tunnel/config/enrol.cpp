/*
 * Turns a relay-signed credential, either a setup token or an org ticket, into a device key, a
 * completed config and a signed request for the relay. run collects the paths, relay key, clock
 * and optional URL and hands them to run_in, which loads the config, settles the device id, checks
 * the credential, fills the config, creates the key, then writes and perhaps posts the request.
 * Key and config are saved only after the credential has passed and its organisation agrees with
 * the config. resubmit posts the saved request again and leaves key and config alone.
 */
#include "tunnel/config/enrol.hpp"

#include <chrono>
#include <limits>

#include "base/digits.hpp"
#include "base/files.hpp"
#include "security/digest.hpp"
#include "security/org_ticket.hpp"
#include "security/relay_keys.hpp"
#include "tunnel/config/audit.hpp"
#include "tunnel/config/ondara_id.hpp"
#include "tunnel/config/strict_json.hpp"

namespace enrol {
namespace {

using nlohmann::json;

// A signed 64-bit integer field; `ok` is false when missing or not such an integer.
int64_t i64_field(const json& o, const char* key, bool& ok) {
  ok = false;
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return 0;
  // The JSON library can hold a non-negative integer as unsigned, so 9223372036854775808 passes
  // the integer test; without this check it would come back negative.
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return 0;
  }
  ok = true;
  return it->get<int64_t>();
}

// Works for each alternative through its org member, so a new credential type needs one too.
int64_t credential_org(const Credential& c) {
  return std::visit([](const auto& x) { return x.org; }, c);
}

uint64_t unix_now() { return audit::now(); }

}  // namespace

const char* reject_name(TokenReject r) {
  switch (r) {
    case TokenReject::Format: return "Format";
    case TokenReject::Signature: return "Signature";
    case TokenReject::Kind: return "Kind";
    case TokenReject::Device: return "Device";
    case TokenReject::Expired: return "Expired";
    case TokenReject::Org: return "Org";
  }
  return "Format";
}

std::string json_id(const json& v) {
  if (v.is_number()) return v.dump();
  if (v.is_string()) return std::string(base::trim(v.get<std::string>()));
  return {};
}

// Checks size, signature, kind, version, device, organisation and time in that order, and reports
// the first failure.
std::variant<TokenCredential, TokenReject> check_enrol_token(std::string_view text, base::ByteView relay_key,
                                                             std::string_view device_id, uint64_t now) {
  if (text.size() > kMaxCredential) return TokenReject::Format;
  auto inner = orgticket::open_inner(text, relay_key);
  if (auto* r = std::get_if<orgticket::Reject>(&inner))
    return *r == orgticket::Reject::Signature ? TokenReject::Signature : TokenReject::Format;
  const json& p = std::get<json>(inner);
  auto kind = p.find("kind");
  if (kind == p.end() || !kind->is_string() || kind->get<std::string>() != "tunnel-enrol") return TokenReject::Kind;
  bool ok = false;
  if (i64_field(p, "v", ok) != 1 || !ok) return TokenReject::Format;
  // vnid wins whenever it is present, even with an unusable type; d is read only without it. The
  // contains tests matter because indexing a const json with a missing key is undefined.
  std::string tok_id = p.contains("vnid") ? json_id(p["vnid"]) : p.contains("d") ? json_id(p["d"]) : std::string();
  std::string local = base::digits_of(device_id);
  // Refusing an empty local id first keeps two ids without digits from comparing equal.
  if (local.empty() || local != base::digits_of(tok_id)) return TokenReject::Device;
  int64_t org = i64_field(p, "org", ok);
  // The o key is tried when org is missing or not a signed 64-bit integer; an org of 0 is not
  // retried and fails below.
  if (!ok) org = i64_field(p, "o", ok);
  if (!ok) org = 0;
  if (org < 1) return TokenReject::Org;
  int64_t iat = i64_field(p, "iat", ok);
  int64_t exp = i64_field(p, "exp", ok);
  using wide = __int128;
  // 128-bit arithmetic keeps now + 300 and exp - iat from overflowing on extreme values. With now
  // 10000, iat 10200 and exp 10800 pass, being 200 seconds ahead and 600 apart; an iat of 10301 or
  // an exp of 9999 fails.
  wide n = wide(now);
  if (!(wide(iat) <= n + 300 && wide(exp) >= n && iat < exp && wide(exp) - wide(iat) <= 600))
    return TokenReject::Expired;
  return TokenCredential{local, org, iat, exp};
}

std::variant<Credential, std::string> check_credential(std::string_view text, base::ByteView relay_key,
                                                       std::string_view device_id, uint64_t now) {
  if (text.size() <= kMaxCredential) {
    auto inner = orgticket::open_inner(text, relay_key);
    // A payload with a kind key is judged as a token and not retried as an org ticket, so a wrong
    // kind gives a token error. Text that is too long, does not open or has no kind goes on to
    // orgticket::check.
    if (auto* p = std::get_if<json>(&inner); p && p->contains("kind")) {
      auto t = check_enrol_token(text, relay_key, device_id, now);
      if (auto* r = std::get_if<TokenReject>(&t))
        return "enrol token rejected: " + std::string(reject_name(*r)) +
               " (token must be from this relay, for PC " + std::string(device_id) + ", at most 10 minutes old)";
      return Credential(std::get<TokenCredential>(t));
    }
  }
  // The ticket check gets a signed time, so a now above the int64_t maximum is clamped instead of
  // turning negative.
  int64_t n = now > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(now);
  auto t = orgticket::check(text, relay_key, device_id, n, {});
  if (auto* r = std::get_if<orgticket::Reject>(&t))
    return "org ticket rejected: " + std::string(orgticket::reject_name(*r)) +
           " (ticket must be fresh, from this relay, for PC " + std::string(device_id) + ")";
  const auto& tk = std::get<orgticket::Ticket>(t);
  return Credential(TicketCredential{tk.name, tk.user, tk.org, tk.exp, tk.no_confirm, tk.corvo});
}

// Five lines joined by line feeds, with none at the end; the last is the credential's SHA-256 in
// hex. Signing it ties pin, device and organisation to this one credential, so any change of order
// or separator changes what is signed.
std::string pop_message(std::string_view device_id, int64_t org, std::string_view pin, std::string_view credential) {
  auto h = crypto::sha256({base::as_bytes(credential)});
  return "od-tunnel-enrol-v1\n" + std::string(device_id) + "\n" + std::to_string(org) + "\n" + std::string(pin) +
         "\n" + base::hex_encode(h);
}

// The pin, device id, organisation and credential in the JSON have to be the same values that were
// signed, or the signature will not match the request.
Result<json> build_request(const identity::DeviceIdentity& id, std::string_view device_id, int64_t org,
                           std::string_view credential) {
  std::string pin = id.pin_string();
  auto der = id.pkcs8();
  if (!der) return std::unexpected(der.error());
  auto sig = identity::sign_hex(*der, pop_message(device_id, org, pin, credential));
  if (!sig) return std::unexpected(sig.error());
  json r;
  r["cert_pem"] = id.cert_pem;
  r["device_id"] = std::string(device_id);
  r["kind"] = "od-tunnel-enrol";
  r["org"] = org;
  r["pop_sig_hex"] = *sig;
  r["spki_sha256"] = pin;
  r["ticket"] = std::string(credential);
  r["v"] = 1;
  r["version"] = std::string(audit::kVersion);
  return r;
}

// The string alternative means the post itself failed. A refusal by the relay still comes back as
// a Reply, so callers have to look at its ok().
std::variant<submit::Reply, std::string> submit_logged(const std::string& url, const json& request) {
  auto r = submit::post(url, request);
  if (!r) {
    std::string e = r.error().text();
    audit::log("enrol_submit_failed", {{"error", e}});
    return e;
  }
  auto field = [&](const char* k) -> json {
    if (!r->body.is_object() || !r->body.contains(k)) return nullptr;
    return r->body[k];
  };
  audit::log(r->ok() ? "enrol_submitted" : "enrol_submit_refused",
             {{"status", r->status}, {"error", field("error")}, {"tunnel_enabled", field("tunnel_enabled")}});
  return *r;
}

Result<submit::Reply> resubmit(const fs::path& data_dir, const std::string& url) {
  auto text = base::read_file(data_dir / "enrol-request.json", 1u << 20);
  if (!text) return base::fail("no enrol-request.json (" + text.error().cause + ") - run `od-tunnel enrol <ticket>`");
  json req = json::parse(*text, nullptr, false);
  if (req.is_discarded()) return base::fail(strictjson::plain_error(*text));
  auto r = submit_logged(url, req);
  if (auto* e = std::get_if<std::string>(&r)) return base::fail(*e);
  return std::get<submit::Reply>(r);
}

Result<base::Bytes> relay_pub() {
  auto k = base::hex_decode(crypto::org_ticket_key_hex());
  if (!k || k->size() != 32) return base::fail("relay key is not 64 hex digits");
  return *k;
}

Result<Outcome> run(std::string_view credential, const EnrolOptions& opt, bool submit_flag) {
  EnrolEnv env;
  env.data_dir = config::data_dir();
  std::error_code ec;
  fs::create_directories(env.data_dir, ec);
  if (ec) return base::fail(env.data_dir.string() + ": " + ec.message());
  env.builtin_pins = config::builtin_pins();
  env.state_path = ondara_id::state_path();
  auto key = relay_pub();
  if (!key) return std::unexpected(key.error());
  env.relay_key = *key;
  env.now = unix_now();
  if (submit_flag) env.enrol_url = submit::enrol_url();
  return run_in(env, credential, opt);
}

Result<Outcome> run_in(const EnrolEnv& env, std::string_view credential, const EnrolOptions& opt) {
  fs::path cfg_path = env.data_dir / "config.json";
  auto partial = config::PartialConfig::load(cfg_path);
  if (!partial) return std::unexpected(partial.error());
  Outcome out;
  // An empty optional in a successful load means there was no file; load errors have already
  // returned, so they do not pass for a first run.
  out.created = !partial->has_value();
  config::PartialConfig present = partial->value_or(config::PartialConfig{});

  std::string device_id;
  if (auto d = present.device_id()) {
    device_id = *d;
  } else {
    auto id = ondara_id::read_from(env.state_path);
    if (!id) return std::unexpected(id.error());
    device_id = *id;
  }

  auto checked = check_credential(credential, env.relay_key, device_id, env.now);
  if (auto* why = std::get_if<std::string>(&checked)) {
    audit::log("enrol_rejected", {{"reason", *why}});
    return base::fail(*why);
  }
  const Credential& cred = std::get<Credential>(checked);
  int64_t org = credential_org(cred);
  // A stored organisation below 1 counts as unset and does not block enrolment.
  if (present.org && *present.org >= 1 && *present.org != org) {
    std::string why = "ticket is for organisation " + std::to_string(org) + ", this PC belongs to " +
                      std::to_string(*present.org);
    audit::log("enrol_rejected", {{"reason", why}});
    return base::fail(why);
  }

  // Done before the key is generated, so a failure here ends the run with no new key saved.
  auto done = config::complete(present, device_id, org, env.builtin_pins, opt.ports);
  if (!done) return std::unexpected(done.error());
  out.config = std::move(done->first);
  out.filled = std::move(done->second);

  auto id = identity::DeviceIdentity::generate(out.config.device_id);
  if (!id) return std::unexpected(id.error());
  if (auto st = id->save(env.data_dir, opt.rekey); !st) return std::unexpected(st.error());
  json created{{"pin", id->pin_string()}, {"rekey", opt.rekey}};
  if (auto* t = std::get_if<TicketCredential>(&cred)) {
    created["by"] = "org_ticket";
    created["by_user"] = t->user;
    created["by_name"] = t->name;
  } else {
    // A setup token carries no user, so the event gets user 0 and a fixed name.
    created["by"] = "tunnel-enrol";
    created["by_user"] = 0;
    created["by_name"] = "setup key";
  }
  audit::log("device_key_created", std::move(created));

  // An existing config with nothing filled in is not rewritten.
  if (out.created || !out.filled.empty()) {
    if (auto st = out.config.save(cfg_path); !st) return std::unexpected(st.error());
    json ids = json::array();
    for (const auto& t : out.config.targets) ids.push_back(t.port_id);
    audit::log("config_written", {{"created", out.created},
                                  {"filled", out.filled},
                                  {"org", out.config.org},
                                  {"gateways", out.config.gateways},
                                  {"port_ids", ids}});
  }

  auto req = build_request(*id, out.config.device_id, out.config.org, credential);
  if (!req) return std::unexpected(req.error());
  out.request = *req;
  // Saved before posting, so that resubmit can still send it after a failed post.
  if (auto st = dpapi::write_private(env.data_dir / "enrol-request.json", req->dump(2)); !st)
    return std::unexpected(st.error());
  audit::log("enrol_request_written", {{"org", out.config.org}, {"pin", id->pin_string()}});

  // A failed post does not fail the enrolment: its error text goes into out.relay and the outcome
  // is still returned.
  if (env.enrol_url) {
    auto r = submit_logged(*env.enrol_url, out.request);
    if (auto* rep = std::get_if<submit::Reply>(&r)) out.relay = *rep;
    else out.relay = std::get<std::string>(r);
  }
  return out;
}

}  // namespace enrol
