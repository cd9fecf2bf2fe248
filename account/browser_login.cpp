/*
 * Signs the user in through the system browser and returns a session. The login function opens a
 * loopback listener, sends the browser to the relay's start address and polls for the redirect.
 * Each request passes through request_target and answer_callback, which decide whether to keep
 * waiting, stop with an error or take the code. That code is then exchanged for a token, together
 * with the verifier whose hash went out in the first address. The state value ties a callback to
 * this attempt, and the redirect text must be the same in both steps.
 */
#include "account/browser_login.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "app/i18n.hpp"
#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "net/http_api.hpp"
#include "platform/open_url.hpp"
#include "security/digest.hpp"
#include "security/random.hpp"

namespace browser_login {

namespace {

using nlohmann::json;

std::string sys_text(int err) { return std::strerror(err); }

using Fd = base::UniqueFd;

// A round trip through code points, so that the result is encoded afresh as UTF-8 whatever bytes
// came in.
std::string lossy_utf8(std::string_view bytes) { return base::utf8_encode(base::utf8_decode(bytes)); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Yields ": text" for the bracket in the failure message, or nothing when the answer has no usable
// text. A 400 with error "invalid_grant" and no description ends up as "Anmeldung fehlgeschlagen
// (400: invalid_grant)".
std::string fail_detail(const json& j) {
  if (!j.is_object()) return "";
  const json* chosen = nullptr;
  if (auto it = j.find("error_description"); it != j.end())
    chosen = &*it;
  else if (auto e = j.find("error"); e != j.end())
    chosen = &*e;
  if (chosen && chosen->is_string() && !chosen->get<std::string>().empty()) return ": " + chosen->get<std::string>();
  return "";
}

}  // namespace

Status open_in_browser(const std::string& url) {
  if (!platform::open_url(url)) return base::fail("Browser konnte nicht gestartet werden");
  return base::ok();
}

std::string base64url(std::span<const uint8_t> bytes) { return base::base64url_encode(bytes); }

std::string random_token(size_t n) { return base64url(crypto::random_bytes(n)); }

// The hash runs over the verifier's characters as sent, not over the random bytes behind them,
// since the S256 method has the server hash the text it receives.
std::string code_challenge(std::string_view verifier) {
  auto d = crypto::sha256({base::as_bytes(verifier)});
  return base64url(d);
}

std::string percent_encode(std::string_view text) { return account::query_encode(text); }

// Reverses form encoding: "a%2Bb+c" becomes "a+b c". A percent sign without two hex digits after
// it stays as it is, so "50%" comes back unchanged.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      bytes += char(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Converted only once all bytes are collected, because one character can span several escapes,
  // as "%C3%A4" does for "ä".
  return lossy_utf8(bytes);
}

// The first matching name wins, compared after decoding. In "a=1&b", asking for "b" gives an empty
// string, while asking for "c" gives nullopt; answer_callback treats a missing state and a wrong
// one alike.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  while (!query.empty() && query.front() == '?') query.remove_prefix(1);
  for (;;) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    size_t eq = piece.find('=');
    std::string key = percent_decode(piece.substr(0, eq));
    if (key == name) return eq == std::string_view::npos ? std::string() : percent_decode(piece.substr(eq + 1));
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

// Nothing from the request goes into the page, only the fixed texts chosen here and the product
// name, so no HTML escaping is done. Request text must not be added without it.
std::string result_page(bool success, std::string_view lang) {
  bool en = lang == "en";
  std::string product(i18n::brand_text("Vantora"));
  std::string title, message;
  const char* colour = success ? "#34d399" : "#ff8a8a";
  if (success) {
    title = en ? "Signed in" : "Angemeldet";
    message = product + (en ? " is signed in. You can close this window and return to the app."
                            : " ist angemeldet. Sie können dieses Fenster schließen und zur App zurückkehren.");
  } else {
    title = en ? "Not signed in" : "Nicht angemeldet";
    message = en ? "The sign-in was cancelled. You can close this window."
                 : "Die Anmeldung wurde abgebrochen. Sie können dieses Fenster schließen.";
  }
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width\"><title>" +
         title +
         "</title><style>body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
         "background:#0b1020;color:#e8ecf5;font:16px system-ui,Segoe UI,sans-serif}"
         ".b{max-width:420px;padding:28px;border-radius:16px;background:#141c30;border:1px solid #ffffff14;"
         "text-align:center}h1{font-size:20px;margin:0 0 8px;color:" +
         colour + "}p{color:#9aa6c0}</style></head><body><div class=\"b\"><h1>" + title + "</h1><p>" + message +
         "</p></div><script>setTimeout(function(){window.close()},1500)</script></body></html>";
}

// For "GET /callback?code=a&state=b HTTP/1.1" the path is "/callback" and the query
// "code=a&state=b", without the question mark. An empty request or a single word leaves both
// empty, which answer_callback turns into a 404.
Target request_target(std::string_view request) {
  std::string_view line = request.substr(0, request.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  std::string_view target;
  size_t i = 0;
  for (int word = 0; word < 2; ++word) {
    while (i < line.size() && is_space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (word == 1) target = line.substr(start, i - start);
  }
  size_t q = target.find('?');
  Target t;
  t.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) t.query = std::string(target.substr(q + 1));
  return t;
}

// The order of the checks matters. Other paths, such as a browser's icon request, get a 404, and a
// missing or different state gets a 400; both leave next at Wait, so a stray request cannot end
// the sign-in. Only a callback with the right state can deliver a code or a failure.
CallbackAnswer answer_callback(std::string_view request, std::string_view state, std::string_view lang) {
  Target t = request_target(request);
  CallbackAnswer a;
  if (t.path != "/callback") {
    a.status = "404 Not Found";
    return a;
  }
  auto got_state = query_param(t.query, "state");
  if (!got_state || *got_state != state) {
    a.status = "400 Bad Request";
    a.body = result_page(false, lang);
    return a;
  }
  a.status = "200 OK";
  if (auto code = query_param(t.query, "code"); code && !code->empty()) {
    a.body = result_page(true, lang);
    a.next = CallbackAnswer::Next::Code;
    a.value = *code;
    return a;
  }
  a.body = result_page(false, lang);
  // A matching state without a code is final, although the HTTP status is still 200.
  // "error=access_denied" gives "Anmeldung abgelehnt"; "error=server_error" gives "Anmeldung
  // fehlgeschlagen (server_error)".
  a.next = CallbackAnswer::Next::Fail;
  auto error = query_param(t.query, "error");
  a.value = error && *error == "access_denied" ? "Anmeldung abgelehnt"
                                                : "Anmeldung fehlgeschlagen (" + error.value_or("") + ")";
  return a;
}

std::optional<std::string> write_response(int connection, std::string_view status, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::string(status) +
                    "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + std::string(body);
  size_t sent = 0;
  while (sent < out.size()) {
    // A single send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a
    // connection closed by the browser into an error code; otherwise SIGPIPE could end the whole
    // program.
    ssize_t n = ::send(connection, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return sys_text(errno);
    sent += size_t(n);
  }
  return std::nullopt;
}

Result<account::Session> session_from_token_answer(long status, std::string_view body) {
  json j = json::parse(body, nullptr, false);
  // Parsing without exceptions marks bad input as discarded. Replacing it with null lets the
  // object tests below fail normally, so an HTML error page still leads to the message with the
  // status.
  if (j.is_discarded()) j = json();
  std::string token;
  if (j.is_object())
    if (auto it = j.find("access_token"); it != j.end() && it->is_string()) token = it->get<std::string>();
  // Both conditions are needed: a 200 without a token is a failure too. A non-empty token also
  // proves that the answer is an object, which the lookups below rely on.
  if (status == 200 && !token.empty()) {
    account::Session s;
    s.token = token;
    if (auto u = j.find("username"); u != j.end() && u->is_string() && !u->get<std::string>().empty()) {
      s.user = u->get<std::string>();
    } else {
      // The email stands in for a missing or empty username. With neither, the session is still
      // returned, with an empty user.
      const json& email = j.value(json::json_pointer("/user/email"), json());
      if (email.is_string()) s.user = email.get<std::string>();
    }
    return s;
  }
  return base::fail("Anmeldung fehlgeschlagen (" + std::to_string(status) + fail_detail(j) + ")");
}

Result<account::Session> login(const std::string& relay_url, std::string_view lang,
                               const std::atomic<bool>& cancel, const LoginOptions& options) {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.fd < 0) return base::fail("lokaler Port: " + sys_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname then reads it back for the redirect
  // address.
  addr.sin_port = 0;
  if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener.fd, 16) != 0)
    return base::fail("lokaler Port: " + sys_text(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return base::fail(sys_text(errno));
  const std::string redirect = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/callback";

  // 48 random bytes make 64 base64url characters, within the 43 to 128 that PKCE allows for a
  // verifier. The 18 bytes of the state make 24.
  const std::string verifier = random_token(48), challenge = code_challenge(verifier), state = random_token(18);
  const std::string device = options.device.empty() ? device_name() : options.device;
  const std::string lang_code = lang == "en" ? "en" : "de";

  std::string url = account::relay_api_url(relay_url, "oauth/start") + "?client_id=" + std::string(kClientId) +
                    "&response_type=code&redirect_uri=" + percent_encode(redirect) + "&code_challenge=" + challenge +
                    "&code_challenge_method=S256&state=" + percent_encode(state) + "&device=" +
                    percent_encode(device) + "&lang=" + lang_code;
  // The listener is already listening here, so a redirect that arrives before the loop below
  // starts waits in the queue.
  if (auto opened = options.open(url); !opened) return std::unexpected(opened.error());

  // Non-blocking accept lets the loop return to the deadline and the cancel flag between attempts
  // instead of sleeping in the kernel.
  int flags = ::fcntl(listener.fd, F_GETFL);
  if (flags < 0 || ::fcntl(listener.fd, F_SETFL, flags | O_NONBLOCK) != 0) return base::fail(sys_text(errno));
  const auto deadline = std::chrono::steady_clock::now() + options.wait_limit;

  std::string code;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline)
      return base::fail("Zeit abgelaufen - bitte nochmal anmelden");
    if (cancel.load()) return base::fail("abgebrochen");
    int c = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      int err = errno;
      // A peer that reset before it was taken is no reason to stop waiting.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        continue;
      }
      return base::fail(sys_text(err));
    }
    Fd conn(c);
    // On Linux the accepted socket does not inherit O_NONBLOCK, so recv blocks. The five-second
    // limit keeps a connection that sends nothing from holding up the deadline and cancel checks
    // for good.
    timeval limit{5, 0};
    (void)::setsockopt(conn.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[4096];
    ssize_t n = ::recv(conn.fd, buf, sizeof buf, 0);
    // A timeout, an error or a closed connection becomes an empty request, which is answered with
    // a 404 and the waiting goes on.
    std::string request = lossy_utf8(std::string_view(buf, n > 0 ? size_t(n) : 0));
    CallbackAnswer a = answer_callback(request, state, lang_code);
    (void)write_response(conn.fd, a.status, a.body);
    if (a.next == CallbackAnswer::Next::Wait) continue;
    if (a.next == CallbackAnswer::Next::Fail) return base::fail(a.value);
    code = a.value;
    break;
  }

  json body = {{"grant_type", "authorization_code"}, {"code", code},          {"code_verifier", verifier},
               {"redirect_uri", redirect},         {"client_id", kClientId}, {"device", device}};
  account::HttpOptions http;
  // The body of a refused exchange is wanted, because session_from_token_answer quotes the relay's
  // reason from it.
  http.keep_error_body = true;
  // A relay that never answers must not hold the sign-in for ever.
  http.connect_timeout = std::chrono::seconds(10);
  http.total_timeout = std::chrono::seconds(30);
  auto reply = account::post_json(account::relay_api_url(relay_url, "oauth/token"),
                                  body.dump(-1, ' ', false, json::error_handler_t::replace), http);
  // The exchange itself is not interrupted by cancel. Checking afterwards drops a token that
  // arrived after the user gave up.
  if (cancel.load()) return base::fail("abgebrochen");
  if (!reply) return base::fail("nicht erreichbar: " + reply.error().text());
  return session_from_token_answer(reply->status, reply->body);
}

}  // namespace browser_login
