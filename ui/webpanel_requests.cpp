/*
 * Turns the JSON texts posted by the embedded page into typed requests and carries them out on the
 * app. parse_request bounds size and nesting, parses strictly, then picks a parser by "type"; a
 * required field that fails its check drops the whole request, while free text is cut or filtered
 * instead. carry_out trusts these checks and does not repeat them, so a new request type needs its
 * limits set in the parser.
 */
#include "ui/webpanel_requests.hpp"

#include "app/i18n.hpp"
#include "app/json_strict.hpp"
#include "app/webpanel.hpp"
#include "account/account_sync.hpp"
#include "app/webpanel_text.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "ui/app.hpp"

namespace app_web {

namespace {

using nlohmann::json;

constexpr int kMaxDepth = 32;  // far more than any request needs

// A missing member and one of another type both give an empty text, so callers need only one
// check.
std::string member_text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Lets an ID be written with separators: "123 456 789" becomes "123456789".
std::string digits_only(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

// The first `n` code points, unchanged otherwise (the text is valid UTF-8 after parsing).
std::string first_chars(std::string_view s, size_t n) {
  // Each round steps over one lead byte and then its continuation bytes (10xxxxxx), so a character
  // is never split. For "äb" and n = 1, i ends at 2 and the result is "ä".
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) ++i;
    ++count;
  }
  return std::string(s.substr(0, i));
}

// Drops the space (32), control characters and bytes above 126; the limit counts kept characters,
// not those read.
std::string printable_ascii(std::string_view s, size_t n) {
  std::string out;
  for (char c : s) {
    if (out.size() == n) break;
    if (c >= 33 && c <= 126) out.push_back(c);
  }
  return out;
}

std::optional<std::string> device_id(const json& j) {
  std::string id = digits_only(member_text(j, "id"));
  // The length is tested after filtering, so separators do not count towards the 6 to 12 digits.
  if (id.size() < 6 || id.size() > 12) return std::nullopt;
  return id;
}

// host[:port], the port (when given) a decimal from 1 to 65535.
bool valid_gateway(std::string_view g) {
  size_t colon = g.find(':');
  if (!rdp::is_valid_host(g.substr(0, colon))) return false;
  if (colon == std::string_view::npos) return true;
  std::string_view port = g.substr(colon + 1);
  // Runs before stoul, which throws on text without a number. At most five digits remain, so the
  // value cannot exceed 99999 and the range test below settles the rest: "gw:443" passes, "gw:"
  // and "gw:70000" do not.
  if (port.empty() || port.size() > 5 || digits_only(port).size() != port.size()) return false;
  unsigned long v = std::stoul(std::string(port));
  return v >= 1 && v <= 65535;
}

std::optional<WebRequest> parse_rdp(const json& j) {
  rdp::RdpJob job;
  job.host = std::string(base::trim_unicode(member_text(j, "host")));
  if (!rdp::is_valid_host(job.host)) return std::nullopt;
  job.port = 3389;
  // A port that is absent, not an integer or negative leaves 3389 in place; an integer of 0 or
  // above 65535 rejects the request.
  if (auto p = j.find("port"); p != j.end() && p->is_number_integer()) {
    bool negative = p->is_number_integer() && !p->is_number_unsigned() && p->get<int64_t>() < 0;
    if (!negative) {
      uint64_t v = p->get<uint64_t>();
      if (v < 1 || v > 65535) return std::nullopt;
      job.port = static_cast<uint16_t>(v);
    }
  }
  job.gateway = clean_text(member_text(j, "gateway"), 255);
  if (!job.gateway.empty() && !valid_gateway(job.gateway)) return std::nullopt;
  job.name = clean_text(member_text(j, "name"), 80);
  job.username = clean_text(member_text(j, "username"), 120);
  job.domain = clean_text(member_text(j, "domain"), 80);
  // Only cut to length and not passed through clean_text, since a changed character would make the
  // password wrong.
  job.password = first_chars(member_text(j, "password"), 200);
  auto c = j.find("console");
  job.console = c != j.end() && c->is_boolean() ? c->get<bool>() : true;
  return Rdp{std::move(job)};
}

}  // namespace

std::optional<WebRequest> parse_request(std::string_view text) {
  // Both limits are checked on the raw text, before the parser spends memory or stack on it.
  if (text.size() > RequestChannel::kMaxBytes || !main::json_nesting_ok(text, kMaxDepth)) return std::nullopt;
  auto parsed = main::parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& j = *parsed;
  auto t = j.find("type");
  if (t == j.end() || !t->is_string()) return std::nullopt;
  const std::string type = t->get<std::string>();
  if (type == "connect") {
    auto id = device_id(j);
    if (!id) return std::nullopt;
    return Connect{*id, first_chars(member_text(j, "password"), 128), printable_ascii(member_text(j, "ticket"), 2048)};
  }
  if (type == "teamviewer") {
    auto id = device_id(j);
    if (!id) return std::nullopt;
    return TeamViewer{*id};
  }
  if (type == "rdp") return parse_rdp(j);
  if (type == "meetings") return Meetings{};
  if (type == "signed_out") return SignedOut{};
  if (type == "open") {
    std::string url = member_text(j, "url");
    if (!is_openable_url(url)) return std::nullopt;
    return Open{std::move(url)};
  }
  return std::nullopt;
}

// Texts that fail to parse are skipped without stopping those behind them.
std::vector<WebRequest> take_requests(WebPanel& panel) {
  std::vector<WebRequest> out;
  for (const auto& text : panel.take_texts())
    if (auto r = parse_request(text)) out.push_back(std::move(*r));
  return out;
}

namespace {

// Success leaves a status already on display untouched; a failure replaces it for five seconds.
void show_failure(app_core::App& app, const base::Status& s) {
  if (s) return;
  app.status = s.error().text();
  app.status_until = app.now() + std::chrono::seconds(5);
}

}  // namespace

// A ticket takes precedence over a password, and with neither the ID alone is handed to
// connect_to_id. Service functions that are not set are skipped, so such a request does nothing.
void carry_out(app_core::App& app, const WebRequest& request) {
  auto& s = app.services();
  if (auto* c = std::get_if<Connect>(&request)) {
    if (!c->ticket.empty()) {
      if (auto& by_id = app_core::session_steps().connect_by_id) by_id(app, c->id, c->ticket);
    } else if (c->password.empty()) {
      app.connect_to_id(c->id);
    } else if (!app.is_own_id(c->id)) {
      // The request fills the same form fields a user would type into, and they must be set before
      // connect() is called.
      app.start.partner_id_input = c->id;
      app.start.password_input = c->password;
      app.session.partner = c->id;
      app.connect();
    }
  } else if (auto* tv = std::get_if<TeamViewer>(&request)) {
    if (s.teamviewer_launch) show_failure(app, s.teamviewer_launch(tv->id));
  } else if (auto* r = std::get_if<Rdp>(&request)) {
    if (s.rdp_open) show_failure(app, s.rdp_open(r->job));
  } else if (std::holds_alternative<Meetings>(request)) {
    // The meetings side of this window is its Meet page.
    app.start.control_tab = false;
    app.page = app_core::kPageMeet;
  } else if (auto* o = std::get_if<Open>(&request)) {
    if (s.open_in_browser) s.open_in_browser(o->url);
  } else if (std::holds_alternative<SignedOut>(request)) {
    // Clears the stored session, the token in memory and the panel together, so none of them
    // outlives the sign-out; the account then shows as expired.
    if (s.delete_session_file) s.delete_session_file();
    app.account.session_token.reset();
    app.web.panel.reset();
    if (app.account.state) {
      app.account.state->account.reset();
      app.account.state->account_status = std::string(i18n::tr("acc.expired"));
    }
  }
}

}  // namespace app_web
