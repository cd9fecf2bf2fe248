/*
 * Speaks to the relay: a worker builds a JSON body from the context, posts it and turns the
 * outcome into an event on the shared list. relay_exchange makes the HTTP call and maps failures
 * to a ContactError, relay_post parses the answer, and the workers on top of them choose the
 * event. The workers for contact changes also raise the wake flag, on failure as on success,
 * whereas the invitation workers leave it alone.
 */
#include "contacts/friend_calls.hpp"

#include <system_error>
#include <thread>

#include "app/i18n.hpp"
#include "base/json.hpp"
#include "contacts/friends_book.hpp"
#include "net/http_api.hpp"

namespace friends {

using nlohmann::json;

namespace {

ContactError other(std::string text) { return ContactError{ContactError::Kind::Other, std::move(text)}; }

// The relay's own error text wins over the status code, so a 403 with "error" set to "x" shows
// "x", and the fixed texts serve answers without one. A 404 with "unbekannt" gets a kind of its
// own, because invite_worker reports it differently from a plain failure.
ContactError status_error(unsigned status, const json& value) {
  if (value.is_object()) {
    auto it = value.find("error");
    if (it != value.end() && it->is_string()) {
      if (status == 404 && it->get_ref<const std::string&>() == "unbekannt")
        return ContactError{ContactError::Kind::InvitationsUnsupported};
      return other(it->get<std::string>());
    }
  }
  switch (status) {
    case 401: return other(std::string(i18n::tr_literal("Dieses Gerät kennt der Relay noch nicht")));
    case 403: return other(std::string(i18n::tr_literal("Anfrage nicht möglich")));
    case 404: return other(std::string(i18n::tr_literal("Nicht gefunden")));
    case 409: return other(std::string(i18n::tr_literal("Geht nicht - das läuft schon")));
    case 429: return other(std::string(i18n::tr_literal("Zu viele Anfragen - bitte kurz warten")));
    default: return other(i18n::tr_fmt("Relay meldet Fehler {}", std::to_string(status)));
  }
}

// The false argument turns parse exceptions off; a discarded result becomes an empty object, so
// broken text needs no handling in the callers.
json parse_or_empty(std::string_view text) {
  json v = json::parse(text, nullptr, false);
  return v.is_discarded() ? json::object() : v;
}

void finish(const Events& events, const Wake& wake, FriendEvent e, bool raise) {
  // The event goes onto the list before the flag is set, so whoever reacts to the flag does not
  // come too early. A null wake is allowed.
  push_event(*events, std::move(e));
  if (raise && wake) wake->store(true);
}

FriendEvent error_event(const ContactError& e) { return FriendEvent{FriendEvent::Kind::Error, error_text(e)}; }

// The three calls that name a contact and report with its label.
void labelled_call(const RelayContext& c, std::string_view command, const char* member, const std::string& key,
                   const std::string& label, FriendEvent::Kind ok, const Events& events, const Wake& wake) {
  json body = auth_body(c);
  // member is the JSON name under which the contact is sent: "von" to accept or decline, "vnid" to
  // remove.
  body[member] = normalize_id(key);
  auto r = relay_post(c.relay, command, body);
  finish(events, wake, r ? FriendEvent{ok, label} : error_event(r.error()), true);
}

}  // namespace

json auth_body(const std::string& identity, const std::string& token, const std::string& device_name) {
  json b = json::object();
  b["secret"] = identity;
  b["name"] = device_name;
  // Without a token the member is left out instead of being sent as an empty string.
  if (!token.empty()) b["token"] = token;
  return b;
}

json auth_body(const RelayContext& c) { return auth_body(c.identity, c.token, c.device_name); }

std::string friends_url(std::string_view relay_url, std::string_view command) {
  return account::relay_http_base(relay_url) + "/freunde/" + std::string(command);
}

std::expected<std::string, ContactError> relay_exchange(const std::string& relay_url, std::string_view command,
                                                        const json& body, const CallLimits& limits) {
  account::HttpOptions opt;
  opt.connect_timeout = limits.connect_timeout;
  opt.total_timeout = limits.total_timeout;
  // status_error reads the relay's error text from the body of a refused call, so the body must
  // survive a status other than 200.
  opt.keep_error_body = true;
  // nlohmann's object keeps its keys sorted: the text is compact with keys in byte order.
  const std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
  auto r = account::send_request(friends_url(relay_url, command), std::nullopt, text, opt);
  if (!r) {
    const std::string& cause = r.error().cause;
    // This prefix marks an answer that came but could not be read; it passes unchanged, since
    // calling the relay unreachable would mislead.
    if (cause.starts_with("Antwort unlesbar: ")) return std::unexpected(other(cause));
    std::string_view why = i18n::unreachable_detail(cause);
    return std::unexpected(other(i18n::tr_fmt("Relay nicht erreichbar: {}", std::string(why))));
  }
  if (r->status != 200) return std::unexpected(status_error(r->status, parse_or_empty(r->body)));
  return std::move(r->body);
}

std::expected<json, ContactError> relay_post(const std::string& relay_url, std::string_view command, const json& body,
                                             const CallLimits& limits) {
  auto text = relay_exchange(relay_url, command, body, limits);
  if (!text) return std::unexpected(text.error());
  return parse_or_empty(*text);
}

void request_worker(RelayContext c, std::string contact, std::string message, Events events, Wake wake) {
  json body = auth_body(c);
  body["an"] = normalize_id(contact);
  body["nachricht"] = message;
  auto r = relay_post(c.relay, "anfragen", body);
  if (!r) return finish(events, wake, error_event(r.error()), true);
  bool matched = false;
  if (r->is_object()) {
    auto it = r->find("angenommen");
    // A true "angenommen" means the contact had asked too and both are friends now; a missing or
    // non-boolean member counts as a request sent.
    matched = it != r->end() && it->is_boolean() && it->get<bool>();
  }
  finish(events, wake, FriendEvent{matched ? FriendEvent::Kind::RequestMatched : FriendEvent::Kind::RequestSent,
                                   display_id(contact)},
         true);
}

void accept_worker(RelayContext c, std::string key, std::string label, Events events, Wake wake) {
  labelled_call(c, "annehmen", "von", key, label, FriendEvent::Kind::Accepted, events, wake);
}
void decline_worker(RelayContext c, std::string key, std::string label, Events events, Wake wake) {
  labelled_call(c, "ablehnen", "von", key, label, FriendEvent::Kind::Declined, events, wake);
}
void remove_worker(RelayContext c, std::string key, std::string label, Events events, Wake wake) {
  labelled_call(c, "entfernen", "vnid", key, label, FriendEvent::Kind::Removed, events, wake);
}

void invite_worker(RelayContext c, std::string target, std::string title, std::string link, std::string label,
                   Events events, Wake) {
  json body = auth_body(c);
  std::string digits;
  for (char ch : target)
    if (ch >= '0' && ch <= '9') digits += ch;
  body["an"] = digits;
  body["titel"] = title;
  body["link"] = link;
  auto r = relay_post(c.relay, "einladen", body);
  if (r) return push_event(*events, FriendEvent{FriendEvent::Kind::InvitationDelivered, label});
  // A relay that cannot deliver invitations gets its own event, whose notice asks the user to pass
  // the link on by hand.
  if (r.error().kind == ContactError::Kind::InvitationsUnsupported)
    return push_event(*events, FriendEvent{FriendEvent::Kind::InvitationUndeliverable, label});
  push_event(*events, error_event(r.error()));
}

void withdraw_invitations_worker(RelayContext c, std::vector<std::string> ids) {
  json body = auth_body(c);
  body["ids"] = ids;
  (void)relay_post(c.relay, "einladung-weg", body);
}

void start_worker(std::function<void()> body) {
  try {
    // The thread is detached and never joined, so the body must own what it uses. The catch covers
    // a thread that cannot be created, not an exception thrown inside the body.
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    // No thread: the local change stands and the next sync round shows the relay's lists.
  }
}

}  // namespace friends
