/*
 * Runs one blocking libcurl request per call and decides where a bearer token may be sent.
 * http_exchange gives each call its own easy handle and its own sinks, which on_data and on_header
 * fill while curl_easy_perform runs; the answer is completed after the handle is freed. An HTTP
 * status such as 404 comes back inside the answer, while transport failures, refused headers and
 * oversized bodies come back as errors. The global client set-up has to be done before the first
 * request.
 */
#include "media/bgeffect/http_fetch.hpp"

#include <curl/curl.h>

#include <mutex>

#include "app/program_info.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"

namespace bgeffect::catalog {
namespace {

struct Sink {
  std::string* body;
  uint64_t cap;
  bool over = false;
};

size_t on_data(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  // Returning fewer bytes than offered makes libcurl abort the transfer. With a cap of 1000 and
  // 900 bytes held, a chunk of 200 is refused whole and over records why; a body of exactly cap
  // bytes passes.
  if (s->body->size() + len > s->cap) {
    s->over = true;
    return 0;
  }
  s->body->append(p, len);
  return len;
}

struct HeaderSink {
  std::optional<std::string> etag;
};

size_t on_header(char* p, size_t size, size_t n, void* user) {
  auto* h = static_cast<HeaderSink*>(user);
  std::string_view line(p, size * n);
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (name == "etag") {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      bool visible = true;
      for (unsigned char c : v)
        if (!(c == '\t' || (c >= 32 && c <= 126))) visible = false;
      // A value with other bytes counts as no ETag, and a later ETag line replaces an earlier one.
      // Quotes around the value stay part of it.
      h->etag = visible ? std::optional<std::string>(std::string(v)) : std::nullopt;
    }
  }
  return size * n;
}

// A carriage return or line feed in a name or value would end the header line early and start
// another one.
bool header_safe(std::string_view v) {
  for (unsigned char c : v)
    if (c < 32 || c == 127) return false;
  return true;
}

}  // namespace

// The client's set-up (the TLS library's with it) runs while the program loads, before
// any thread: done by a fetch thread, a process ending meanwhile crashed in the TLS
// library's exit clean-up, and the set-up is not safe beside other threads anyway.
[[maybe_unused]] const bool g_client_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

Result<HttpAnswer> http_exchange(const HttpCall& call) {
  CURL* h = curl_easy_init();
  if (!h) return base::fail("HTTP client not available");
  HttpAnswer a;
  Sink sink{&a.body, call.max_body};
  HeaderSink hs;
  char err[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : call.headers) {
    if (!header_safe(k) || !header_safe(v)) {
      curl_slist_free_all(headers);
      curl_easy_cleanup(h);
      return base::fail("header holds control characters");
    }
    // libcurl copies the string, so the temporary may go, but the list itself must live until the
    // transfer has ended.
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  }
  if (call.post_body) headers = curl_slist_append(headers, "content-type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 120'000L);
  // This can refuse a body by its announced length before it arrives; on_data counts the bytes
  // actually received.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(call.max_body));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &hs);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
  auto ca_file = base::env("SSL_CERT_FILE"), ca_dir = base::env("SSL_CERT_DIR");
  if (ca_file && !ca_file->empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file->c_str());
  if (ca_dir && !ca_dir->empty()) curl_easy_setopt(h, CURLOPT_CAPATH, ca_dir->c_str());
  if (call.post_body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the data, so call must stay unchanged until the
    // transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.post_body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(call.post_body->size()));
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  // Tested before rc, because the abort from on_data would otherwise surface as a general write
  // error.
  if (sink.over || rc == CURLE_FILESIZE_EXCEEDED) return base::fail("body larger than " + std::to_string(call.max_body) + " bytes");
  if (rc != CURLE_OK) return base::fail(err[0] ? std::string(err) : std::string(curl_easy_strerror(rc)));
  a.etag = hs.etag;
  return a;
}

std::string relay_base_trimmed() {
  std::string b = main::service_base_from_env();
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

bool token_may_go_to(const std::string& base) {
  auto lower = [](std::string s) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::string b = lower(base);
  if (b.rfind("https://", 0) == 0) return true;
  if (b.rfind("http://", 0) != 0) return false;
  std::string rest = b.substr(7);
  std::string host = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string::npos) return false;  // no user parts
  // After the bracket only the end or a port may follow: [::1]:8080 passes, [::1].example does
  // not.
  if (host.rfind("[::1]", 0) == 0) return host.size() == 5 || host[5] == ':';
  std::string name = host.substr(0, host.find(':'));
  if (name == "localhost") return true;
  // 127.0.0.0/8 in dotted form only.
  if (name.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : name) {
    if (c == '.') ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return dots == 3;
}

}  // namespace bgeffect::catalog
