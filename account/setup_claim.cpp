/*
 * Posts a PC's own requests to the relay, with the machine identity in the body, and reads the
 * answers. Claim and lookup share one treatment of refusals: code_refusal prefers the relay's
 * error text and falls back to the status. Claim, lookup and status answers pass through
 * strict_object, so a malformed one becomes an error, whereas the answer to leaving is read
 * leniently. org_status_worker wraps the blocking status request and leaves its result in a slot.
 */
#include "account/setup_claim.hpp"

#include "account/device_sync.hpp"
#include "account/json_members.hpp"
#include "app/json_strict.hpp"
#include "app/viewer_identity.hpp"
#include "base/json.hpp"
#include "net/http_api.hpp"
#include "security/identity.hpp"

namespace account {

using nlohmann::json;

namespace {

// The member readers take a failed find as "missing", and find on a non-object finds nothing.
// Without the object check an answer such as [] would pass as a reply full of defaults.
Result<json> strict_object(std::string_view text) {
  auto parsed = main::parse_json_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return base::fail("not an object");
  return parsed;
}

HttpOptions with_error_body() {
  HttpOptions o;
  o.keep_error_body = true;
  return o;
}

}  // namespace

namespace {

// Three outcomes: an error, a success holding nothing (null), or a success holding a tunnel. An
// empty object or empty list is the third, with an empty token and no orgs.
Result<std::optional<SetupTunnel>> tunnel_of(const json& v) {
  if (v.is_null()) return std::optional<SetupTunnel>();
  SetupTunnel t;
  auto orgs = [&t](const json& o) -> Status {
    if (!o.is_array()) return base::fail("tunnel.orgs: not a list");
    for (const json& n : o) {
      // The JSON library also calls unsigned numbers integers, so the second branch must exclude
      // them. Otherwise 9223372036854775808, one above the signed maximum, would be refused here
      // only to be stored there as a negative number. -5 takes the second branch; 2.5 takes
      // neither and fails.
      if (n.is_number_unsigned() && n.get<uint64_t>() <= uint64_t(INT64_MAX))
        t.orgs.push_back(int64_t(n.get<uint64_t>()));
      else if (n.is_number_integer() && !n.is_number_unsigned())
        t.orgs.push_back(n.get<int64_t>());
      else
        return base::fail("tunnel.orgs: not a signed 64-bit number");
    }
    return base::ok();
  };
  if (v.is_object()) {
    if (auto st = text_member(v, "enrol_token", t.enrol_token); !st) return std::unexpected(st.error());
    if (auto o = v.find("orgs"); o != v.end())
      if (auto st = orgs(*o); !st) return std::unexpected(st.error());
    return std::optional<SetupTunnel>(std::move(t));
  }
  if (v.is_array()) {
    if (v.size() > 2) return base::fail("tunnel: more than two elements");
    if (v.size() >= 1) {
      if (!v[0].is_string()) return base::fail("tunnel.enrol_token: not a text");
      t.enrol_token = v[0].get<std::string>();
    }
    // A list with the token alone is valid and leaves orgs empty.
    if (v.size() == 2)
      if (auto st = orgs(v[1]); !st) return std::unexpected(st.error());
    return std::optional<SetupTunnel>(std::move(t));
  }
  return base::fail("tunnel: not an object");
}

}  // namespace

// Does not use strict_object, because null and the list form are valid here.
Result<std::optional<SetupTunnel>> read_setup_tunnel(std::string_view json_text) {
  auto parsed = main::parse_json_strict(json_text);
  if (!parsed) return std::unexpected(parsed.error());
  return tunnel_of(*parsed);
}

Result<SetupClaimReply> parse_setup_claim_reply(std::string_view text) {
  auto j = strict_object(text);
  if (!j) return std::unexpected(j.error());
  SetupClaimReply r;
  for (auto st : {text_member(*j, "password", r.password), text_member(*j, "name_hint", r.name_hint),
                  text_member(*j, "owner", r.owner), text_member(*j, "error", r.error),
                  text_member(*j, "consent", r.consent), number_member(*j, "owner_org", r.owner_org),
                  flag_member(*j, "enrolled", r.enrolled)})
    if (!st) return std::unexpected(st.error());
  // Null counts as missing here, unlike in flag_member, which refuses it; the optional stays empty
  // in both cases.
  if (auto it = j->find("indicator"); it != j->end() && !it->is_null()) {
    if (!it->is_boolean()) return base::fail("indicator: not a flag");
    r.indicator = it->get<bool>();
  }
  if (auto it = j->find("tunnel"); it != j->end()) {
    auto t = tunnel_of(*it);
    if (!t) return std::unexpected(t.error());
    r.tunnel = std::move(*t);
  }
  return r;
}

std::string claim_body(std::string_view code, std::string_view id, std::string_view name, std::string_view secret) {
  nlohmann::ordered_json j;
  j["code"] = code;
  j["id"] = id;
  j["name"] = name;
  j["secret"] = secret;
  // With the replace handler, invalid UTF-8 in a value becomes U+FFFD; the default handler would
  // throw.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// The relay's own word for a refused code call, else one of its status.
base::Error code_refusal(const Reply& reply, const Result<SetupClaimReply>& parsed) {
  // An unreadable refusal is no error of its own: the status then picks the text, so a 403 with an
  // HTML page gives "Relay meldet Fehler 403".
  if (parsed && !parsed->error.empty()) return base::Error(parsed->error);
  if (reply.status == 404) return base::Error("Code unbekannt oder abgelaufen");
  if (reply.status == 410) return base::Error("Code wurde schon verwendet");
  return base::Error("Relay meldet Fehler " + std::to_string(reply.status));
}

}  // namespace

Result<SetupClaimReply> claim_setup_code(std::string_view relay_url, std::string_view code, std::string_view id,
                                         std::string_view name) {
  std::string body = claim_body(code, id, name, crypto::machine_identity());
  auto reply = post_json(relay_api_url(relay_url, "setup/claim"), body, with_error_body());
  if (!reply) return std::unexpected(reply.error());
  // Parsed whatever the status is: a 200 needs the whole reply, a refusal only its error text.
  auto parsed = parse_setup_claim_reply(reply->body);
  if (reply->status == 200) {
    // Counting an unreadable answer as success would delete the job with nothing applied.
    if (!parsed) return std::unexpected(answer_unclear(parsed.error().text()));
    return parsed;
  }
  return std::unexpected(code_refusal(*reply, parsed));
}

Result<std::string> lookup_setup_org(std::string_view relay_url, std::string_view code, std::string_view id) {
  nlohmann::ordered_json j;
  j["code"] = code;
  j["id"] = id;
  j["secret"] = crypto::machine_identity();
  auto reply = post_json(relay_api_url(relay_url, "setup/lookup"), j.dump(-1, ' ', false, json::error_handler_t::replace),
                         with_error_body());
  if (!reply) return std::unexpected(reply.error());
  // The claim parser serves here only to get at the refusal's error text.
  if (reply->status != 200) return std::unexpected(code_refusal(*reply, parse_setup_claim_reply(reply->body)));
  auto parsed = strict_object(reply->body);
  if (!parsed) return std::unexpected(answer_unclear(parsed.error().text()));
  std::string name;
  // A missing org_name is no error; the name then stays empty.
  if (auto st = text_member(*parsed, "org_name", name); !st) return std::unexpected(answer_unclear(st.error().text()));
  // Shown in the dialog's sentence: cleaned as the organisation of a viewer is.
  return clean_identity_text(name, 80);
}

// Searches the German wording itself, case-sensitively, including the texts code_refusal makes for
// 404 and 410. Rewording those there without changing this test would make such refusals count as
// not final. "Relay meldet Fehler 500" holds none of the words and gives false.
bool claim_refusal_is_final(std::string_view e) {
  return e.find("unbekannt") != std::string_view::npos || e.find("verwendet") != std::string_view::npos ||
         e.find("eingerichtet") != std::string_view::npos;
}

// An empty object is a valid answer and reads as not owned.
Result<OrgStatus> parse_org_status(std::string_view text) {
  auto j = strict_object(text);
  if (!j) return std::unexpected(j.error());
  OrgStatus s;
  for (auto st : {text_member(*j, "vnid", s.vnid), flag_member(*j, "owned", s.owned),
                  number_member(*j, "owner_org", s.owner_org), number_member(*j, "enrolled_at", s.enrolled_at)})
    if (!st) return std::unexpected(st.error());
  return s;
}

Result<OrgStatus> fetch_org_status(std::string_view relay_url) {
  json body = {{"secret", crypto::machine_identity()}};
  auto reply = post_json(relay_api_url(relay_url, "org/device/status"), body.dump());
  if (!reply) return std::unexpected(reply.error());
  // Has to come before the general status check, which would turn this answer into an error.
  if (reply->status == 404) return OrgStatus{};
  if (reply->status != 200) return base::fail("Relay meldet Fehler " + std::to_string(reply->status));
  return parse_org_status(reply->body);
}

bool leave_reply_was_owned(std::string_view text) {
  // This parse does not throw: broken text gives a discarded value, which is not an object and so
  // reads as false. {"was_owned":1} is false too, as 1 is not a boolean.
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return false;
  auto it = j.find("was_owned");
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// The status alone decides between success and failure; after a 200 an unreadable body yields
// false, not an error.
Result<bool> leave_org(std::string_view relay_url, std::string_view secret) {
  json body = {{"secret", secret}};
  auto reply = post_json(relay_api_url(relay_url, "org/device/leave"), body.dump());
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return base::fail("Relay meldet Fehler " + std::to_string(reply->status));
  return leave_reply_was_owned(reply->body);
}

// Blocks for the whole request on the calling thread. Both outcomes fill the slot, so an empty
// slot means that no answer has arrived yet.
void org_status_worker(std::string relay_url, std::shared_ptr<OrgStatusSlot> slot) {
  auto st = fetch_org_status(relay_url);
  if (st) slot->set(std::variant<OrgStatus, std::string>(std::move(*st)));
  else slot->set(std::variant<OrgStatus, std::string>(st.error().text()));
}

}  // namespace account
