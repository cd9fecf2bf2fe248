/*
 * Fetches, verifies and applies the relay's signed allow-list. refresh_gated runs the whole chain:
 * the config supplies the device id, build_request signs it, fetch_full posts it and splits the
 * answer into document and gate, and apply_blob verifies the document and writes its targets into
 * config.json. Successive runs share allow.json, whose iat and blob let verify refuse older or
 * conflicting documents and let apply_blob recognise a repeat. A refused document is an ordinary
 * outcome, while config and write failures travel as errors. The gate is returned beside the
 * result, so it can arrive even when the list part fails.
 */
#include "tunnel/config/allow.hpp"

#include <ctime>

#include "base/digits.hpp"
#include "base/files.hpp"
#include "security/org_ticket.hpp"
#include "tunnel/config/audit.hpp"
#include "tunnel/config/enrol.hpp"
#include "tunnel/config/submit.hpp"

namespace allow {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

AllowReject format(std::string t) { return AllowReject{AllowReject::Kind::Format, std::move(t), 0, 0}; }
AllowReject plain(AllowReject::Kind k) { return AllowReject{k, {}, 0, 0}; }

// A body that is not an object, a missing key and a non-string value all give an empty string, so
// callers need no type checks of their own and json throws no type error here.
std::string text_or_empty(const json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json ids_of(const std::vector<config::Target>& ts) {
  json a = json::array();
  for (const auto& t : ts) a.push_back(t.port_id);
  return a;
}

}  // namespace

std::string AllowReject::reason() const {
  switch (kind) {
    case Kind::Format: return "format: " + text;
    case Kind::Signature: return "signature";
    case Kind::KindMismatch: return "kind";
    case Kind::Device: return "vnid";
    case Kind::Rollback: return "rollback: iat " + std::to_string(got) + " older than " + std::to_string(stored);
    case Kind::Conflict: return "conflict: other document with the same iat " + std::to_string(got);
  }
  return "format: ";
}

std::string RelayGate::name() const {
  switch (state) {
    case State::On: return "on";
    case State::Probe: return "probe";
    case State::Off: return "off";
    case State::KeyUnknown: return "key_unknown";
    case State::Legacy: return "legacy";
  }
  return "legacy";
}

std::string debug(const Outcome& o) {
  if (std::holds_alternative<NoList>(o)) return "NoList";
  if (auto* u = std::get_if<Unchanged>(&o))
    return "Unchanged { iat: " + std::to_string(u->iat) + ", count: " + std::to_string(u->count) + " }";
  if (auto* a = std::get_if<Applied>(&o))
    return "Applied { iat: " + std::to_string(a->iat) + ", count: " + std::to_string(a->count) + " }";
  // Rejected is the one alternative left after the three tests above, so this std::get cannot
  // throw.
  return "Rejected(" + std::get<Rejected>(o).why.reason() + ")";
}

// For device 17 at ts 1700000000 the signed text is "od-tunnel-allow-v1", "17" and "1700000000"
// joined by newlines. The fixed first line keeps this signature from matching a message signed for
// another use, and any change to the layout makes signatures differ.
std::string request_message(std::string_view device_id, int64_t ts) {
  return "od-tunnel-allow-v1\n" + std::string(device_id) + "\n" + std::to_string(ts);
}

Result<json> build_request(const identity::DeviceIdentity& id, std::string_view device_id, int64_t ts) {
  auto der = id.pkcs8();
  if (!der) return std::unexpected(der.error());
  auto sig = identity::sign_hex(*der, request_message(device_id, ts));
  if (!sig) return std::unexpected(sig.error());
  // ts and the device id go out in clear next to the signature because a verifier has to rebuild
  // exactly the bytes that were signed.
  return json{{"cert_pem", id.cert_pem}, {"sig", *sig}, {"ts", ts}, {"vnid", std::string(device_id)}};
}

RelayGate parse_gate(const json& body) {
  using S = RelayGate::State;
  // An answer without a string "gate" still yields a value, Legacy, which the loop treats as open.
  if (!body.is_object() || !body.contains("gate") || !body["gate"].is_string()) return {S::Legacy, 0};
  std::string g = body["gate"].get<std::string>();
  if (g == "probe") {
    auto it = body.find("probe_left_s");
    if (it != body.end() && it->is_number_integer()) {
      // json stores signed and unsigned integers separately. Reading each through its own type
      // keeps a value above INT64_MAX from looking negative and a negative one from looking huge.
      bool positive = it->is_number_unsigned() ? it->get<uint64_t>() > 0 : it->get<int64_t>() > 0;
      if (positive) {
        uint64_t s = it->is_number_unsigned() ? it->get<uint64_t>() : uint64_t(it->get<int64_t>());
        // The cap comes before the narrowing to 32 bits: 5000 becomes 3600, and a value beyond 32
        // bits also ends at 3600 instead of wrapping.
        return {S::Probe, uint32_t(std::min<uint64_t>(s, 3600))};
      }
    }
    // A probe needs a positive whole number of seconds; with probe_left_s missing, 0, -5 or 1.5
    // the gate counts as off.
    return {S::Off, 0};
  }
  if (g == "off") return {S::Off, 0};
  // Every other string, known or not, opens the gate.
  return {S::On, 0};
}

Fetched fetch_full(const std::string& url, const json& request) {
  auto r = submit::post(url, request);
  // Without an answer there is no gate either, so the caller keeps the one it published before.
  if (!r) return {std::unexpected(r.error()), std::nullopt};
  if (r->status == 200) {
    RelayGate g = parse_gate(r->body);
    std::string a = text_or_empty(r->body, "allow");
    // A 200 must carry a document. A blank one is an error rather than "no list", yet its gate is
    // still passed on.
    if (base::trim(a).empty()) return {base::fail("relay answered 200 without \"allow\""), g};
    return {std::optional<std::string>(a), g};
  }
  // 404 is a success with an empty optional: the relay has no list for this device. refresh_gated
  // turns it into NoList.
  if (r->status == 404) return {std::optional<std::string>(), parse_gate(r->body)};
  std::string err = text_or_empty(r->body, "error");
  std::optional<RelayGate> g;
  // Among the remaining statuses only this pair yields a gate; any other failure says nothing
  // about the gate and leaves it empty.
  if (r->status == 403 && err == "unknown_key") g = RelayGate{RelayGate::State::KeyUnknown, 0};
  return {base::fail("relay answered " + std::to_string(r->status) + ": " + err + " " +
                     text_or_empty(r->body, "message")),
          g};
}

std::variant<uint16_t, std::string> port_num(const json& v, std::string_view key, std::size_t index) {
  // Strings, booleans, null and floats such as 443.0 fail this test and end in the message below,
  // for example "targets[2].port must be 1..65535".
  if (v.is_number_integer()) {
    bool neg = !v.is_number_unsigned() && v.get<int64_t>() < 0;
    if (!neg) {
      uint64_t n = v.get<uint64_t>();
      if (n >= 1 && n <= 65535) return uint16_t(n);
    }
  }
  return "targets[" + std::to_string(index) + "]." + std::string(key) + " must be 1..65535";
}

// Stops at the first failed check and writes nothing. The payload is read only after open_inner
// has accepted the document; the comparison with the stored list comes last, once iat is known to
// be valid.
std::variant<AllowList, AllowReject> verify(std::string_view doc, base::ByteView relay_key, std::string_view device_id,
                                            const std::optional<Stored>& stored) {
  using K = AllowReject::Kind;
  // The trimmed view is also what gets compared with the stored blob, which apply_blob saves
  // trimmed, so surrounding whitespace cannot make the same document look different.
  std::string_view t = base::trim(doc);
  if (t.size() > kMaxDocument) return format("Format");
  auto inner = orgticket::open_inner(t, relay_key);
  if (auto* r = std::get_if<orgticket::Reject>(&inner))
    return *r == orgticket::Reject::Signature ? plain(K::Signature) : format("Format");
  const json& p = std::get<json>(inner);
  auto kind = p.find("kind");
  if (kind == p.end() || !kind->is_string() || kind->get<std::string>() != "tunnel-allow") return plain(K::KindMismatch);
  auto v = p.find("v");
  if (v == p.end() || !v->is_number_integer() || v->get<int64_t>() != 1 ||
      (v->is_number_unsigned() && v->get<uint64_t>() != 1))
    return format("v");
  std::string doc_id = p.contains("vnid") ? enrol::json_id(p["vnid"]) : std::string();
  // Only a string or a number can name the device; an object, array, boolean or null clears doc_id
  // and ends in the Device refusal below.
  if (p.contains("vnid") && !p["vnid"].is_string() && !p["vnid"].is_number()) doc_id.clear();
  std::string local = base::digits_of(device_id), theirs = base::digits_of(doc_id);
  // The test for an empty local id matters because two ids without digits would otherwise compare
  // equal.
  if (local.empty() || doc_id.empty() || local != theirs) return plain(K::Device);
  auto iat_it = p.find("iat");
  // The unsigned bound comes before the signed read: 2^63 would turn negative as int64_t. Zero and
  // negative times are refused as well.
  if (iat_it == p.end() || !iat_it->is_number_integer() ||
      (iat_it->is_number_unsigned() && iat_it->get<uint64_t>() > uint64_t(INT64_MAX)) || iat_it->get<int64_t>() <= 0)
    return format("iat");
  int64_t iat = iat_it->get<int64_t>();
  auto ts = p.find("targets");
  if (ts == p.end() || !ts->is_array()) return format("targets");
  if (ts->size() > kMaxTargets) return format("too many targets");
  AllowList out;
  out.device_id = local;
  out.iat = iat;
  for (std::size_t i = 0; i < ts->size(); ++i) {
    const json& e = (*ts)[i];
    // field returns a reference, so a missing member needs a null that outlives the call. port_num
    // then refuses that null with the usual range message.
    static const json null_value;
    auto field = [&](const char* k) -> const json& {
      if (!e.is_object()) return null_value;
      auto it = e.find(k);
      return it == e.end() ? null_value : *it;
    };
    auto id = port_num(field("port_id"), "port_id", i);
    if (auto* s = std::get_if<std::string>(&id)) return format(*s);
    auto port = port_num(field("port"), "port", i);
    if (auto* s = std::get_if<std::string>(&port)) return format(*s);
    uint16_t pid = std::get<uint16_t>(id);
    // port_id is the key in Config::port_map, so a repeat refuses the whole document instead of
    // letting one entry win. The scan is quadratic but bounded by kMaxTargets.
    for (const auto& x : out.targets)
      if (x.port_id == pid) return format("port_id " + std::to_string(pid) + " twice");
    // The host is set here and not read from the document, so a signed list chooses ports only.
    out.targets.push_back({pid, std::get<uint16_t>(port), std::string(config::default_host)});
  }
  // With a stored iat of 1700, a document with 1699 is a rollback. One with 1700 passes only if
  // its text is identical, which allows the current list to be applied again.
  if (stored) {
    if (iat < stored->iat) return AllowReject{K::Rollback, {}, iat, stored->iat};
    if (iat == stored->iat && t != stored->blob) return AllowReject{K::Conflict, {}, iat, 0};
  }
  return out;
}

fs::path state_path(const fs::path& dir) { return dir / "allow.json"; }

// A missing, unreadable or malformed allow.json gives nullopt, the same as never having stored a
// list; callers get no error to handle.
std::optional<Stored> load_stored(const fs::path& dir) {
  auto text = base::read_file(state_path(dir), 1u << 20);
  if (!text) return std::nullopt;
  // With exceptions off, bad JSON gives a discarded value, which fails the is_object test.
  json j = json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto uint_of = [&](const char* k, uint64_t max) -> std::optional<uint64_t> {
    auto it = j.find(k);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    // Without this sign test -1 would read as 2^64-1 and pass the UINT64_MAX limit used for count
    // and applied_at.
    if (!it->is_number_unsigned() && it->get<int64_t>() < 0) return std::nullopt;
    uint64_t v = it->get<uint64_t>();
    if (v > max) return std::nullopt;
    return v;
  };
  Stored s;
  auto v = uint_of("v", UINT32_MAX);
  auto count = uint_of("count", UINT64_MAX);
  auto at = uint_of("applied_at", UINT64_MAX);
  auto iat = j.find("iat");
  auto blob = j.find("blob");
  if (!v || !count || !at || iat == j.end() || !iat->is_number_integer() || blob == j.end() || !blob->is_string())
    return std::nullopt;
  if (iat->is_number_unsigned() && iat->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
  s.v = uint32_t(*v);
  s.count = *count;
  s.applied_at = *at;
  s.iat = iat->get<int64_t>();
  s.blob = blob->get<std::string>();
  return s;
}

// Errors mean that the config could not be loaded or a file not written. A document that fails
// verification returns Rejected as a value, with both files untouched.
Result<Outcome> apply_blob(const fs::path& dir, std::string_view doc, base::ByteView relay_key) {
  fs::path cfg_path = dir / "config.json";
  auto cfg = config::Config::load(cfg_path);
  if (!cfg) return std::unexpected(cfg.error().with_context("allow-list: config.json"));
  auto stored = load_stored(dir);
  auto v = verify(doc, relay_key, cfg->device_id, stored);
  if (auto* r = std::get_if<AllowReject>(&v)) {
    audit::log("allow_rejected", {{"reason", r->reason()}, {"kept_port_ids", ids_of(cfg->targets)}});
    return Outcome(Rejected{*r});
  }
  const AllowList& list = std::get<AllowList>(v);
  std::string trimmed(base::trim(doc));
  bool same = stored && stored->blob == trimmed;
  // Unchanged needs the same document and a config that still holds its targets. If the targets
  // were edited locally, the same document is applied again and reported as repaired.
  if (same && cfg->targets == list.targets) return Outcome(Unchanged{list.iat, list.targets.size()});
  // Compares id and port but not host. When port_id 5 moves from 80 to 81, 5 appears in both added
  // and removed.
  auto has_pair = [](const std::vector<config::Target>& ts, const config::Target& x) {
    return std::any_of(ts.begin(), ts.end(), [&](const auto& t) { return t.port_id == x.port_id && t.port == x.port; });
  };
  Applied a{list.iat, list.targets.size(), {}, {}, same};
  for (const auto& t : list.targets)
    if (!has_pair(cfg->targets, t)) a.added.push_back(t.port_id);
  for (const auto& t : cfg->targets)
    if (!has_pair(list.targets, t)) a.removed.push_back(t.port_id);
  config::Config next = *cfg;
  next.targets = list.targets;
  // config.json is written before allow.json. If the second write fails, the next run still finds
  // the old record, takes the document as new and repeats both writes.
  if (auto st = next.save(cfg_path); !st) return std::unexpected(st.error());
  // A repair leaves allow.json alone, so applied_at keeps the time of the first application.
  if (!same) {
    ordered_json s;
    s["v"] = 1;
    s["iat"] = list.iat;
    s["count"] = list.targets.size();
    s["applied_at"] = audit::now();
    s["blob"] = trimmed;
    if (auto st = dpapi::write_private(state_path(dir), s.dump(2)); !st) return std::unexpected(st.error());
  }
  audit::log("allow_applied", {{"iat", a.iat},
                               {"count", a.count},
                               {"port_ids", ids_of(list.targets)},
                               {"added", a.added},
                               {"removed", a.removed},
                               {"repaired", a.repaired}});
  return Outcome(std::move(a));
}

// The config is loaded here for the device id that gets signed; apply_blob loads it again just
// before changing it.
std::pair<Result<Outcome>, std::optional<RelayGate>> refresh_gated(const fs::path& dir, const std::string& url,
                                                                   const identity::DeviceIdentity& id,
                                                                   base::ByteView relay_key) {
  auto cfg = config::Config::load(dir / "config.json");
  if (!cfg) return {std::unexpected(cfg.error()), std::nullopt};
  auto req = build_request(id, cfg->device_id, int64_t(audit::now()));
  if (!req) return {std::unexpected(req.error()), std::nullopt};
  auto [doc, gate] = fetch_full(url, *req);
  if (!doc) return {std::unexpected(doc.error()), gate};
  // NoList changes neither config.json nor allow.json, so the targets in force stay.
  if (!*doc) return {Outcome(NoList{}), gate};
  return {apply_blob(dir, **doc, relay_key), gate};
}

std::string describe(const fs::path& dir) {
  auto s = load_stored(dir);
  if (!s) return "signed allow-list: none (local list from enrol --port / ports add)";
  // A negative iat is shown as the epoch, 1970-01-01 00:00:00. The time printed is UTC, without a
  // zone mark.
  std::time_t t = s->iat < 0 ? 0 : std::time_t(s->iat);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char when[40];
  std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return "signed allow-list: iat " + std::to_string(s->iat) + " (" + when + "), " + std::to_string(s->count) +
         " port(s)";
}

}  // namespace allow
