/*
 * Creates, lists and revokes setup codes in background jobs. A starter takes the busy flag and
 * launches the job; the job sends its request, create_outcome or inbox_outcome maps status and
 * body to a SetupOutcome, and deliver publishes it and frees the flag. Starter and job must
 * therefore share the same flag. Revoking stays outside this scheme, with neither slot nor flag.
 */
#include "account/setup_codes.hpp"

#include <thread>

#include "account/json_members.hpp"
#include "app/json_access.hpp"
#include "app/json_strict.hpp"
#include "base/json.hpp"
#include "net/http_api.hpp"

namespace account {

namespace {

// The order matters: once busy is clear a new job may start on the same slot, and an outcome
// stored after that could overwrite the newer one.
void deliver(SetupOutcome outcome, SetupSlot& slot, SetupBusy& busy) {
  slot.set(std::move(outcome));
  busy.store(false);
}

std::string relay_failure(uint16_t status) { return "Relay meldet Fehler " + std::to_string(status); }

}  // namespace

std::string answer_not_understood(std::string_view error) { return "Antwort unverstaendlich: " + std::string(error); }

// The texts are escaped one by one because the JSON is put together by hand; max_uses goes in as
// given, without an upper limit.
std::string setup_create_body(std::string_view password, std::string_view name_hint, uint32_t max_uses,
                              std::string_view consent) {
  return "{\"password\":\"" + main::json_escape(password) + "\",\"name_hint\":\"" + main::json_escape(name_hint) +
         "\",\"max_uses\":" + std::to_string(max_uses) + ",\"brand\":\"brenvik\",\"consent\":\"" +
         main::json_escape(consent) + "\"}";
}

Result<SetupCreateReply> parse_setup_create_reply(std::string_view text) {
  auto parsed = main::parse_json_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return base::fail("setup/create: not an object");
  SetupCreateReply r;
  for (auto st : {text_member(*parsed, "code", r.code), text_member(*parsed, "link", r.link),
                  text_member(*parsed, "web", r.web), text_member(*parsed, "error", r.error)})
    if (!st) return std::unexpected(st.error());
  return r;
}

// An unreadable body counts as an empty reply, so the status decides. 401 is tested before the
// relay's own error text and hides it. A 200 with neither code nor error ends as "Relay meldet
// Fehler 200".
SetupOutcome create_outcome(uint16_t status, std::string_view body) {
  SetupCreateReply r = parse_setup_create_reply(body).value_or(SetupCreateReply{});
  if (status == 200 && !r.code.empty()) return SetupCreated{r.code, r.link, r.web};
  if (status == 401) return SetupFailed{"nicht angemeldet"};
  if (!r.error.empty()) return SetupFailed{r.error};
  return SetupFailed{relay_failure(status)};
}

SetupOutcome inbox_outcome(uint16_t status, std::string_view body) {
  if (status == 401) return SetupFailed{"nicht angemeldet"};
  if (status != 200) return SetupFailed{relay_failure(status)};
  // The 1 makes a pending code without max_uses read as usable once; the parser's own default, 0,
  // would mean any number of times.
  auto r = org::parse_setup_inbox(body, 1);
  if (!r) return SetupFailed{answer_not_understood(r.error().text())};
  if (!r->error.empty()) return SetupFailed{r->error};
  return SetupInbox{std::move(r->pending), std::move(r->claimed)};
}

// Clears busy at the end without having set it; that is the starter's part.
void create_setup_code(std::string relay_url, std::string token, std::string password, std::string name_hint,
                       uint32_t max_uses, std::string consent, std::shared_ptr<SetupSlot> slot,
                       std::shared_ptr<SetupBusy> busy) {
  HttpOptions opt;
  opt.keep_error_body = true;  // a refusal's "error" text is what the user needs to read
  auto reply = relay_api_request(relay_api_url(relay_url, "setup/create"), token,
                                 setup_create_body(password, name_hint, max_uses, consent), opt);
  deliver(reply ? create_outcome(reply->status, reply->body) : SetupOutcome{SetupFailed{reply.error().text()}}, *slot,
          *busy);
}

void load_setup_inbox(std::string relay_url, std::string token, std::shared_ptr<SetupSlot> slot,
                      std::shared_ptr<SetupBusy> busy) {
  auto reply = relay_api_request(relay_api_url(relay_url, "setup/inbox"), token, std::nullopt);
  deliver(reply ? inbox_outcome(reply->status, reply->body) : SetupOutcome{SetupFailed{reply.error().text()}}, *slot,
          *busy);
}

// The result is discarded, so a failed revoke goes unreported. Replacing invalid UTF-8 keeps dump
// from throwing, which on a detached thread would end the program.
void revoke_setup_code(std::string relay_url, std::string token, std::string code) {
  (void)relay_api_request(relay_api_url(relay_url, "setup/revoke"), token,
                          nlohmann::json({{"code", code}}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

namespace {

template <class F>
bool start_guarded(std::shared_ptr<SetupBusy> busy, F&& job) {
  // exchange tests and sets in one step, so of two simultaneous starts only one sees false and
  // goes on.
  if (busy->exchange(true)) return false;
  try {
    std::thread(std::forward<F>(job)).detach();
  } catch (const std::system_error&) {
    // No job exists to clear the flag in this case; left set, it would block later starts.
    busy->store(false);
    return false;
  }
  return true;
}

}  // namespace

bool start_create(std::string relay_url, std::string token, std::string password, std::string name_hint,
                  uint32_t max_uses, std::string consent, std::shared_ptr<SetupSlot> slot,
                  std::shared_ptr<SetupBusy> busy) {
  // Captures by copy: the shared pointers keep slot and flag alive until the detached job is done.
  return start_guarded(busy, [=] { create_setup_code(relay_url, token, password, name_hint, max_uses, consent, slot, busy); });
}

bool start_inbox(std::string relay_url, std::string token, std::shared_ptr<SetupSlot> slot,
                 std::shared_ptr<SetupBusy> busy) {
  return start_guarded(busy, [=] { load_setup_inbox(relay_url, token, slot, busy); });
}

// May run beside a create or inbox job. If no thread can be started, the request is silently
// dropped.
void start_revoke(std::string relay_url, std::string token, std::string code) {
  try {
    std::thread(revoke_setup_code, std::move(relay_url), std::move(token), std::move(code)).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace account
