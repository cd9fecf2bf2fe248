/*
 * Client for the meeting service: creates, queries and reopens meetings and lists participants.
 * Requests take one of two ways to account::send_request. plain_request turns statuses of 400 and
 * above into errors and feeds the JSON readers, while the status style hands the status and body
 * back so that the caller can tell, say, 404 from 410. Both attach the session token if there is
 * one and copy the time limits, the one piece of shared mutable state here, under a mutex.
 */
#include "net/meetings_api.hpp"

#include "app/i18n.hpp"
#include "app/program_info.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "net/account_session.hpp"
#include "net/http_api.hpp"
#include "security/meet_e2e.hpp"

namespace meet {
namespace {

using nlohmann::json;

// Kept untranslated; tr_literal is applied where the message is returned.
constexpr std::string_view kSignIn =
    "Bitte zuerst anmelden (Einstellungen -> Konto, mit dem BRENVIK-Benutzernamen oder der E-Mail).";

// Guards g_limits. Readers take a copy through api_limits, so no lock is held during a request.
std::mutex g_limits_mu;
ApiLimits g_limits;

// An empty token counts as no session; the request then goes out without an authorization header
// and the server decides.
std::optional<std::string> token() {
  auto s = account::load_session();
  if (!s || s->token.empty()) return std::nullopt;
  return s->token;
}

// Takes both timeouts from one snapshot, so a concurrent set_api_limits cannot mix old and new
// values. status_style keeps error bodies, which the 410 case of status_from_reply needs.
account::HttpOptions http_options(bool status_style) {
  auto l = api_limits();
  account::HttpOptions o;
  o.connect_timeout = l.connect;
  o.total_timeout = l.total;
  o.max_body = account::kMaxReplyBody;
  o.keep_error_body = status_style;
  return o;
}

// Tolerant on purpose of use with server data: a missing member or one of another type, such as
// {"id": 7}, reads as empty instead of throwing.
std::string member_string(const json& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool member_flag(const json& v, const char* key) {
  if (!v.is_object()) return false;
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

// The plain style: statuses of 400 and above are errors.
Result<std::string> plain_request(const std::string& url, std::optional<std::string_view> body) {
  // tok must stay alive through the call, since send_request gets just a view into it.
  auto tok = token();
  auto r = account::send_request(url, tok ? std::optional<std::string_view>(*tok) : std::nullopt, body,
                                 http_options(false));
  // Status 0 stands for a failure without a usable reply, so sign_in_error passes its text on
  // unchanged.
  if (!r) return std::unexpected(sign_in_error({0, r.error().text()}));
  if (r->status >= 400) return std::unexpected(sign_in_error({r->status, "HTTP " + std::to_string(r->status)}));
  return std::move(r->body);
}

// The false argument turns parse exceptions off; bad input yields a discarded value, which becomes
// an error here.
Result<json> parse(std::string_view text) {
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::unexpected(account::json_error("Antwort ist kein JSON"));
  return v;
}

}  // namespace

MyMeeting MyMeeting::from_json(const Json& v) {
  return {member_string(v, "id"), member_string(v, "titel"), member_string(v, "passwort"),
          member_string(v, "termin_text"), member_string(v, "e2e")};
}

// Anything but an array gives an empty list. An element that is not an object still adds an entry,
// with an empty name and all flags false, so the count matches the reply.
std::vector<ListedParticipant> read_participants(const Json& v) {
  std::vector<ListedParticipant> out;
  if (!v.is_array()) return out;
  for (const auto& e : v)
    out.push_back({member_string(e, "name"), member_flag(e, "host"), member_flag(e, "audio_muted"),
                   member_flag(e, "video_muted"), member_flag(e, "hand"), member_flag(e, "vn")});
  return out;
}

std::string relay_base() { return main::service_base_from_env(); }

// Percent-encoding of everything but the unreserved characters, as query values get it.
std::string url_encode(std::string_view s) { return account::query_encode(s); }

// Affects requests started afterwards; one under way keeps the limits it copied.
void set_api_limits(ApiLimits limits) {
  std::lock_guard lk(g_limits_mu);
  g_limits = limits;
}

ApiLimits api_limits() {
  std::lock_guard lk(g_limits_mu);
  return g_limits;
}

// A 401 is replaced by the translated request to sign in; other failures keep their text.
Error sign_in_error(const HttpFailure& f) {
  if (f.status == 401) return Error(std::string(i18n::tr_literal(kSignIn)));
  return account::http_error(f.text);
}

Result<MyMeeting> create_meeting(std::string_view title, bool e2e) {
  json body{{"termin", nullptr}, {"termin_text", ""}, {"titel", std::string(title)}};
  // The replace handler turns invalid UTF-8 in the title into U+FFFD; the default handler would
  // throw.
  auto text = plain_request(relay_base() + "/api/meeting", body.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!text) return std::unexpected(text.error());
  auto v = parse(*text);
  if (!v) return std::unexpected(v.error());
  MyMeeting m = MyMeeting::from_json(*v);
  // from_json accepts incomplete replies, so the id, without which the meeting cannot be
  // addressed, is checked here.
  if (m.id.empty()) return base::fail("Server hat keine Meeting-ID geliefert");
  // The key is made locally after the reply and is not part of the request body. It overwrites an
  // "e2e" value from the reply.
  if (e2e) m.e2e = meete2e::E2eKey::random().to_base64url();
  return m;
}

Result<Json> get_json(const std::string& url) {
  auto text = plain_request(url, std::nullopt);
  if (!text) return std::unexpected(text.error());
  return parse(*text);
}

// An HTTP status such as 404 is a result here, not an error; an error means that no usable reply
// came.
Result<std::pair<uint16_t, std::string>> get_status_style(const std::string& url) {
  auto tok = token();
  auto r = account::send_request(url, tok ? std::optional<std::string_view>(*tok) : std::nullopt, std::nullopt,
                                 http_options(true));
  if (!r) return std::unexpected(r.error());
  return std::pair<uint16_t, std::string>{r->status, std::move(r->body)};
}

MeetingStatus status_from_reply(uint16_t status, std::string_view body) {
  switch (status) {
    case 410: {
      // An unreadable body gives a discarded value, for which member_flag returns false, so the
      // result is Ended.
      json v = json::parse(body, nullptr, false);
      return member_flag(v, "owner") ? MeetingStatus::EndedOwner : MeetingStatus::Ended;
    }
    case 404:
      return MeetingStatus::Unknown;
    case 200:
      return MeetingStatus::Active;
    default:
      return MeetingStatus::Failed;
  }
}

MeetingStatus meeting_status(std::string_view id) {
  std::string_view t = base::trim(id);
  // A blank id is answered without a request, as the URL would name no meeting.
  if (t.empty()) return MeetingStatus::Unknown;
  auto r = get_status_style(relay_base() + "/api/meeting/" + url_encode(t));
  if (!r) return MeetingStatus::Failed;
  return status_from_reply(r->first, r->second);
}

Status reopen_meeting(std::string_view id) {
  std::string url = relay_base() + "/api/meeting/" + url_encode(base::trim(id)) + "/reopen";
  auto tok = token();
  // The "{}" body is what makes send_request use POST. Error bodies are kept, but the answer is
  // judged by status alone: 200 is success, 401 and 403 get their own messages, and a 500 is
  // reported by number.
  auto r = account::send_request(url, tok ? std::optional<std::string_view>(*tok) : std::nullopt,
                                 std::string_view("{}"), http_options(true));
  if (!r) return std::unexpected(account::http_error(r.error().text()));
  if (r->status == 200) return base::ok();
  if (r->status == 401) return base::fail(std::string(i18n::tr_literal(kSignIn)));
  if (r->status == 403)
    return base::fail(std::string(i18n::tr_literal("Nur wer das Meeting angelegt hat, kann es wieder öffnen.")));
  return base::fail(i18n::tr_fmt("Wieder öffnen fehlgeschlagen ({})", r->status));
}

Result<std::vector<ListedParticipant>> fetch_participants(std::string_view id, std::string_view pass) {
  // Encoding keeps reserved characters inside their value: a pass of "a&b" is sent as "a%26b" and
  // does not start another parameter.
  auto v = get_json(relay_base() + "/api/meeting/" + url_encode(base::trim(id)) +
                    "/teilnehmer?pass=" + url_encode(base::trim(pass)));
  if (!v) return std::unexpected(v.error());
  return read_participants(*v);
}

}  // namespace meet
