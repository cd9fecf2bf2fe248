/*
 * Blocking HTTP exchanges with the relay through libcurl, with a fresh handle for each request.
 * relay_api_call checks the relay address, builds the URL and goes through relay_api_request,
 * which may try a second time after a 401; that path and post_json both end in send_request, where
 * scheme check, limits, certificates and headers are applied. A refusal by the server comes back
 * as a Reply with its status, while transport failures, oversized bodies and invalid UTF-8 come
 * back as errors.
 */
#include "net/http_api.hpp"

#include <curl/curl.h>

#include <mutex>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "net/relay_url.hpp"

namespace account {
namespace {

using net::starts_with_ci;

// Has to finish before the first handle is made; call_once lets concurrent first requests wait for
// it instead of running it twice.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Collects the reply for on_data. too_big records why a transfer was cut, since libcurl itself
// reports that as a mere write error.
struct Body {
  std::string data;
  std::size_t cap = 0;
  bool too_big = false;
};

// Receives the reply piece by piece, already decompressed. A piece that would pass the cap is
// dropped whole: with cap 10 and 8 bytes held, 2 more fit, 3 end the transfer.
size_t on_data(char* p, size_t size, size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  size_t len = size * n;
  if (b->data.size() + len > b->cap) {
    b->too_big = true;
    return 0;  // aborts the transfer
  }
  b->data.append(p, len);
  return len;
}

// Owns handle and header list, so early returns in send_request free both. libcurl does not copy
// the list, which must therefore outlive the transfer.
struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

// Refuses tab, CR, LF, DEL and the other ASCII control bytes. With a signed char, bytes from 0x80
// up would compare as negative and be refused too.
bool header_safe(std::string_view v) {
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

std::string relay_http_base(std::string_view relay_url) {
  std::string s;
  if (starts_with_ci(relay_url, "wss://")) s = "https://" + std::string(relay_url.substr(6));
  else if (starts_with_ci(relay_url, "ws://")) s = "http://" + std::string(relay_url.substr(5));
  else s = std::string(relay_url);
  if (s.ends_with("/ws")) {
    s.resize(s.size() - 3);
    return s;
  }
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string relay_api_url(std::string_view relay_url, std::string_view path) {
  return relay_http_base(relay_url) + "/" + std::string(path);
}

std::string account_url(std::string_view relay_url, std::string_view path) {
  return relay_http_base(relay_url) + "/account/" + std::string(path);
}

// This prefix marks a reply that cannot be used; "nicht erreichbar" in send_request marks an
// exchange that was refused beforehand or broke off.
Error unreadable_answer(std::string_view read_error) { return Error("Antwort unlesbar: " + std::string(read_error)); }
Error http_error(std::string_view client_error) { return Error(std::string(client_error)); }
Error json_error(std::string_view json_error) { return Error(std::string(json_error)); }
Error pending_answer_unreadable(std::string_view) { return Error("relay answer to /pending unreadable"); }

// Works on bytes, not characters: "a b/ü" in UTF-8 becomes "a%20b%2F%C3%BC". The unsigned type
// keeps c >> 4 a valid index for bytes from 0x80 up.
std::string query_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Result<Reply> send_request(const std::string& url, std::optional<std::string_view> token,
                           std::optional<std::string_view> body_text, const HttpOptions& opt) {
  // An address without a scheme would go out as plain HTTP (the HTTP client guesses it).
  if (!starts_with_ci(url, "https://") && !starts_with_ci(url, "http://"))
    return base::fail("nicht erreichbar: relay address without wss:// or https:// (" + url + ")");
  // Plain HTTP would carry the token in clear; only for a local relay with the switch on.
  if (starts_with_ci(url, "http://") && !net::insecure_relay_allowed())
    return base::fail("nicht erreichbar: plain http:// -- use https:// or set VN_ALLOW_INSECURE_RELAY=1");
  global_init();
  Easy e;
  if (!e.h) return base::fail("nicht erreichbar: HTTP client not available");
  // A line break in the token would forge headers.
  if (token && !header_safe(*token)) return base::fail("nicht erreichbar: token holds control characters");

  // libcurl keeps pointers to errbuf and body, so both must stay in scope until curl_easy_perform
  // returns.
  char errbuf[CURL_ERROR_SIZE] = {0};
  Body body{{}, opt.max_body, false};
  curl_easy_setopt(e.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for timeouts, which would affect the whole process and its
  // other threads.
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout.count()));
  curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, static_cast<long>(opt.total_timeout.count()));
  if (!opt.keep_error_body) curl_easy_setopt(e.h, CURLOPT_FAILONERROR, 1L);  // statuses >= 400 end before the body is read
  // Ends early when the announced length is above the cap; on_data catches bodies without an
  // announced length or that grow when decompressed.
  curl_easy_setopt(e.h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opt.max_body));
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e.h, CURLOPT_ACCEPT_ENCODING, "");  // decompressed size still counts against the cap
  // Same trust as the WebSocket link: the system store, or what SSL_CERT_FILE / SSL_CERT_DIR name.
  auto ca_file = base::env("SSL_CERT_FILE"), ca_dir = base::env("SSL_CERT_DIR");
  if (ca_file && !ca_file->empty()) curl_easy_setopt(e.h, CURLOPT_CAINFO, ca_file->c_str());
  if (ca_dir && !ca_dir->empty()) curl_easy_setopt(e.h, CURLOPT_CAPATH, ca_dir->c_str());
  std::string auth;
  if (token) {
    auth = "authorization: Bearer " + std::string(*token);
    e.headers = curl_slist_append(e.headers, auth.c_str());
  }
  std::string payload;
  if (body_text) {
    payload = std::string(*body_text);
    e.headers = curl_slist_append(e.headers, "content-type: application/json");
    e.headers = curl_slist_append(e.headers, "Expect:");  // no waiting for "100 Continue" on large bodies
    curl_easy_setopt(e.h, CURLOPT_POST, 1L);
    // The data is not copied, so payload must stay unchanged until the transfer ends. Its size is
    // given separately.
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  }
  if (e.headers) curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);

  CURLcode rc = curl_easy_perform(e.h);
  long status = 0;
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &status);
  // Comes before the other failure checks so that a 401, which ends here as
  // CURLE_HTTP_RETURNED_ERROR, still reaches relay_api_request as a status. With keep_error_body
  // such a reply goes on below and keeps its body.
  if (rc == CURLE_HTTP_RETURNED_ERROR || (status >= 400 && rc == CURLE_OK && !opt.keep_error_body))
    return Reply{static_cast<uint16_t>(status), {}};
  // Must precede the general rc check, which would report a stop by on_data as unreachable.
  if (body.too_big || rc == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(unreadable_answer("reply body larger than " + std::to_string(opt.max_body) + " bytes"));
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return base::fail("nicht erreichbar: " + why);
  }
  if (!base::is_valid_utf8(body.data)) return std::unexpected(unreadable_answer("reply body is not valid UTF-8"));
  return Reply{static_cast<uint16_t>(status), std::move(body.data)};
}

Result<Reply> post_json(const std::string& url, std::string_view body_text, const HttpOptions& opt) {
  return send_request(url, std::nullopt, body_text, opt);
}

Result<Reply> relay_api_request(const std::string& url, std::string_view token,
                                std::optional<std::string_view> body_text, const HttpOptions& opt) {
  auto r = send_request(url, token, body_text, opt);
  if (!r || r->status != 401) return r;
  // The query form is for old relays only, never over plain HTTP, never remembered.
  if (!starts_with_ci(url, "https://")) return r;
  std::string url2 = url + (url.find('?') == std::string::npos ? "?token=" : "&token=") + query_encode(token);
  return send_request(url2, std::nullopt, body_text, opt);
}

Result<Reply> relay_api_call(std::string_view relay_url, std::string_view path, std::string_view token,
                             std::optional<std::string_view> body_text, const HttpOptions& opt) {
  // Checks the address as configured, before its scheme is rewritten. Leading slashes of the path
  // then go because relay_api_url adds its own: "/pending" and "pending" give the same URL.
  if (auto st = net::check_relay_scheme(relay_url); !st) return std::unexpected(st.error());
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return relay_api_request(relay_api_url(relay_url, path), token, body_text, opt);
}

}  // namespace account
