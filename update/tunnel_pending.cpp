/*
 * Asks the relay about a waiting enrolment and sorts its answer into nothing, a token, not
 * enrolled, or an error. query_pending builds the body, posts it and passes status and body to
 * read_pending_answer, which does no network work itself. Whether a pin was sent travels along
 * with the answer, because it decides if not_enrolled is an allowed reply.
 */
#include "update/tunnel_pending.hpp"

#include <cstdlib>

#include "app/program_info.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "net/http_api.hpp"
#include "security/identity.hpp"

namespace setup_service {

std::string pending_request_body(std::string_view pc_id, std::string_view secret, const std::optional<std::string>& pin) {
  nlohmann::json id = std::string(pc_id), s = std::string(secret);
  std::string out = "{\"id\":" + id.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                    ",\"secret\":" + s.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Without a pin the key is left out altogether, not sent as null.
  if (pin) out += ",\"pin\":" + nlohmann::json(*pin).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return out + "}";
}

Result<PendingEnrol> read_pending_answer(uint16_t status, std::string_view body, bool pin_sent) {
  using Kind = PendingEnrol::Kind;
  switch (status) {
    case 204:
      // 204 is the ordinary case of nothing waiting: the default value has kind Nothing, no token
      // and no orgs.
      return PendingEnrol{};
    case 403:
      return base::fail("relay: PC not proven at /pending (403)");
    case 429:
      return base::fail("relay: /pending asked too often (429)");
    case 200:
      break;
    default:
      return base::fail("relay answered /pending with " + std::to_string(status));
  }
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::unexpected(account::pending_answer_unreadable("not JSON"));
  PendingEnrol p;
  bool not_enrolled = false;
  // Fields of the wrong type are passed over rather than refused. JSON that is no object, such as
  // [], gets through here with nothing set and ends in the missing-token error below.
  if (j.is_object()) {
    if (auto t = j.find("enrol_token"); t != j.end() && t->is_string()) {
      std::string token(base::trim(t->get<std::string>()));
      if (!token.empty()) p.token = token;
    }
    if (auto o = j.find("orgs"); o != j.end() && o->is_array()) {
      // Entries that do not fit int64_t are skipped one by one: [5,"x",7] gives 5 and 7.
      for (const auto& e : *o)
        if (e.is_number_integer() && (!e.is_number_unsigned() || e.get<uint64_t>() <= uint64_t(INT64_MAX)))
          p.orgs.push_back(e.get<int64_t>());
    }
    if (auto s = j.find("state"); s != j.end() && s->is_string()) not_enrolled = s->get<std::string>() == "not_enrolled";
  }
  // This state wins over a token in the same answer. It speaks about the key whose pin was asked
  // for, so without a pin it is an error.
  if (not_enrolled) {
    if (!pin_sent) return base::fail("relay answered /pending with not_enrolled to a request without pin");
    p.kind = Kind::NotEnrolled;
    return p;
  }
  if (!p.token) return base::fail("relay answered /pending without a token");
  p.kind = Kind::Token;
  return p;
}

Result<PendingEnrol> query_pending(std::string_view pc_id, const std::optional<std::string>& pin) {
  const char* env = std::getenv("VN_RELAY");
  const std::string relay = env ? std::string(env) : std::string(main::kBuiltinRelayUrl);
  // post_json refuses a plain http:// relay unless VN_ALLOW_INSECURE_RELAY=1: the secret never goes in clear.
  auto reply = account::post_json(account::relay_api_url(relay, "org/tunnel/pending"),
                                  pending_request_body(pc_id, crypto::machine_identity(), pin));
  // Only a request that brought no reply ends here; HTTP error statuses are turned into messages
  // by read_pending_answer.
  if (!reply) return std::unexpected(reply.error());
  return read_pending_answer(reply->status, reply->body, pin.has_value());
}

}  // namespace setup_service
