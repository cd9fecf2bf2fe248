/*
 * Sends a JSON body to the relay by HTTP POST and turns the answer into a Reply. relay_base picks
 * the address and base_url brings it into http form, to which enrol_url and allow_url add their
 * paths. post checks the scheme before anything is sent, lets libcurl run the request and gathers
 * the body through on_data. A refusal by the relay is still a Reply; ok and describe tell it from
 * an acceptance.
 */
#include "tunnel/config/submit.hpp"

#include <curl/curl.h>

#include <mutex>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "net/relay_url.hpp"

namespace submit {
namespace {

using nlohmann::json;

struct Body {
  std::string data;
  bool too_big = false;
};

size_t on_data(char* p, size_t size, size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  size_t len = size * n;
  // Tested before appending, so the buffer never exceeds 65536 bytes; a body of exactly that size
  // passes. Returning 0 for a non-empty piece makes libcurl stop with CURLE_WRITE_ERROR, and
  // too_big tells post the cause.
  if (b->data.size() + len > kMaxBody) {
    b->too_big = true;
    return 0;
  }
  b->data.append(p, len);
  return len;
}

// The body comes from the network and may be null or have other types, so a missing or wrong field
// gives an empty text instead of an exception.
std::string text_or_empty(const json& body, const char* key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_true(const json& body, const char* key) {
  if (!body.is_object()) return false;
  auto it = body.find(key);
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

// Plain HTTP would carry the enrol credential in clear: only to this machine or with the opt-in.
bool plain_http_allowed(std::string_view url) {
  if (net::insecure_relay_allowed()) return true;
  std::string_view rest = url.substr(7);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  auto at = rest.rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest;
  // An IPv6 address contains colons itself, so it ends at the bracket: "[::1]:8080" gives "[::1]".
  // Without a closing bracket the host becomes empty and is refused.
  if (host.starts_with("[")) host = host.substr(0, host.find(']') + 1);
  else host = host.substr(0, host.find(':'));
  std::string h = net::ascii_lower(host);
  return h == "127.0.0.1" || h == "localhost" || h == "[::1]";
}

}  // namespace

// Both are needed: a 200 whose body is unreadable or lacks "ok": true counts as refused.
bool Reply::ok() const { return status == 200 && is_true(body, "ok"); }

std::string Reply::describe() const {
  if (ok()) {
    // contains has to come first, because operator[] on a const object must not be used with a
    // missing key.
    std::string vnid = body.is_object() && body.contains("vnid") && body["vnid"].is_string()
                           ? body["vnid"].get<std::string>()
                           : std::string("?");
    std::string org = body.is_object() && body.contains("org") ? body["org"].dump() : std::string("null");
    return "relay accepted: PC " + vnid + " organisation " + org + (is_true(body, "rekey") ? ", new key (rekey)" : "") +
           (is_true(body, "unchanged") ? ", already registered" : "") + " - tunnel " +
           (is_true(body, "tunnel_enabled") ? "enabled" : "NOT enabled yet (operator switches it on)");
  }
  // With a null body both texts are empty and the status is all that is reported.
  return "relay refused (" + std::to_string(status) + "): " + text_or_empty(body, "error") + " " +
         text_or_empty(body, "message");
}

std::string relay_base() {
  auto v = base::env("OD_TUNNEL_RELAY");
  if (v && base::is_valid_utf8(*v) && !base::trim(*v).empty()) return base_url(base::trim(*v));
  return base_url(kBuiltinRelay);
}

std::string base_url(std::string_view relay) {
  std::string s(relay);
  if (net::starts_with_ci(s, "wss://")) s = "https://" + s.substr(6);
  else if (net::starts_with_ci(s, "ws://")) s = "http://" + s.substr(5);
  if (s.ends_with("/ws")) s.resize(s.size() - 3);
  else
    while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string enrol_url() { return relay_base() + "/org/tunnel/enrol"; }
std::string allow_url() { return relay_base() + "/org/tunnel/allow"; }

Result<Reply> post(const std::string& url, const json& body) {
  auto unreachable = [&](std::string why) { return base::fail("relay not reachable (" + url + "): " + why); };
  // Without a scheme the HTTP client would guess plain HTTP and send the credential in clear.
  if (!net::starts_with_ci(url, "https://") && !net::starts_with_ci(url, "http://"))
    return base::fail("relay address without wss:// or https:// (" + url + "): nothing sent");
  if (net::starts_with_ci(url, "http://") && !plain_http_allowed(url))
    return unreachable("plain http:// only to this machine or with VN_ALLOW_INSECURE_RELAY=1");
  static std::once_flag once;
  // libcurl's global setup has to be finished before the first handle is made; call_once also
  // holds back other threads until then.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return unreachable("HTTP client not available");
  // Invalid UTF-8 in a string is replaced, as dump would otherwise throw.
  std::string payload = body.dump(-1, ' ', false, json::error_handler_t::replace);
  Body got;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  // An empty Expect header stops libcurl from asking for a "100 Continue" and waiting for it
  // before it sends a larger body.
  headers = curl_slist_append(headers, "Expect:");
  CURL* e = h.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 20'000L);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  // libcurl keeps only the pointer, so payload must live until the transfer is over. The header
  // list is likewise freed only after it.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &got);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  auto ca_file = base::env("SSL_CERT_FILE");
  if (ca_file && !ca_file->empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file->c_str());
  CURLcode rc = curl_easy_perform(e);
  curl_slist_free_all(headers);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // An oversized body is still an answer, only an unreadable one.
  if (rc == CURLE_WRITE_ERROR && got.too_big && status > 0) return Reply{json(nullptr), uint16_t(status)};
  // The error buffer has the more exact text but may stay empty; then the general text for the
  // code is used.
  if (rc != CURLE_OK) return unreachable(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  Reply r;
  // libcurl follows no redirects unless told to, so a 3xx arrives here as an ordinary status.
  r.status = uint16_t(status);
  // A body that is not UTF-8 or not JSON leaves null, while the status is kept.
  if (base::is_valid_utf8(got.data)) {
    r.body = json::parse(got.data, nullptr, false);
    if (r.body.is_discarded()) r.body = nullptr;
  }
  return r;
}

}  // namespace submit
