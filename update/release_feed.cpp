/*
 * Fetches the release record over HTTP and turns its bytes into a ReleaseInfo that either offers
 * nothing or carries a verified Ed25519 signature. fetch_release takes the address from feed_url,
 * reads the body through http_get under the feed limit and hands it to parse_release, which checks
 * nesting, JSON syntax, field shapes and signature in that order. The signed text is rebuilt from
 * the parsed fields, so a change in how a field is normalised also changes what is verified.
 * Whether an offer is newer is not decided on this path; callers ask is_newer.
 */
#include "update/release_feed.hpp"

#include <curl/curl.h>

#include <charconv>
#include <mutex>
#include <vector>

#include "base/bytes.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "security/ed25519.hpp"
#include "security/relay_keys.hpp"

namespace update {
namespace {

using nlohmann::json;

constexpr std::string_view kBuiltinUpdateBase = "https://relay.brenvik.net/vn";
constexpr int kMaxDepth = 32;

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::string text_of(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// nlohmann's reader recurses per level; a hostile body of brackets must not exhaust the stack.
bool nesting_ok(std::string_view s) {
  int depth = 0;
  bool in_str = false, esc = false;
  for (char c : s) {
    if (in_str) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and brackets in text do not count: {"a":"[["} reaches depth 1.
      if (esc) esc = false;
      else if (c == '\\') esc = true;
      else if (c == '"') in_str = false;
    } else if (c == '"') {
      in_str = true;
    } else if (c == '[' || c == '{') {
      // 32 open levels pass, the 33rd is refused. Stray closing brackets are left for the parser
      // to reject.
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// Digit runs are the numbers and everything else separates them: "1.2.10-rc3" gives 1, 2, 10, 3.
std::vector<uint64_t> numbers_of(std::string_view v) {
  std::vector<uint64_t> out;
  size_t i = 0;
  while (i < v.size()) {
    if (v[i] < '0' || v[i] > '9') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < v.size() && v[j] >= '0' && v[j] <= '9') ++j;
    uint64_t n = 0;
    auto r = std::from_chars(v.data() + i, v.data() + j, n);
    if (r.ec == std::errc()) out.push_back(n);  // too large for 64 bits: dropped
    i = j;
  }
  return out;
}

struct Body {
  std::string data;
  std::size_t limit;
  bool too_big = false;
};

size_t on_data(char* p, size_t, size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  // Tested before the append, so data never exceeds limit, while a body of exactly limit bytes
  // passes. too_big lets http_get tell this refusal from other write errors.
  if (b->data.size() + n > b->limit) {
    b->too_big = true;
    return 0;  // ends the transfer with a write error
  }
  b->data.append(p, n);
  return n;
}

}  // namespace

// A missing size is signed as 0, and no newline follows the last line. The url is left out: hash
// and size identify the package, so its address can change without a new signature.
std::string release_signed_message(const ReleaseInfo& r) {
  return std::string(kSignatureLabel) + "\n" + std::string(kPlatformWord) + "\n" + r.version + "\n" + lower(r.sha256) +
         "\n" + std::to_string(r.size);
}

Status verify_release(const ReleaseInfo& r, std::string_view key_hex) {
  if (r.sig.empty()) return base::fail("update feed is not signed - update refused");
  auto key = base::hex_decode(key_hex);
  if (!key || key->size() != 32) return base::fail("update public key is malformed");
  if (!crypto::ed25519_valid_public_key(*key)) return base::fail("update public key is invalid");
  auto sig = base::hex_decode(r.sig);
  if (!sig || sig->size() != 64) return base::fail("update signature is malformed");
  if (!crypto::ed25519_verify(*key, *sig, base::as_bytes(release_signed_message(r))))
    return base::fail("update signature is invalid");
  return base::ok();
}

Status verify_release(const ReleaseInfo& r) { return verify_release(r, crypto::tunnel_release_key_hex()); }

Result<ReleaseInfo> parse_release(std::string_view body) {
  if (!nesting_ok(body)) return base::fail("JSON: zu tief verschachtelt");
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::exception& e) {
    return base::fail(e.what());
  }
  ReleaseInfo r;
  if (doc.is_object()) {
    r.version = text_of(doc, "version");
    r.url = text_of(doc, "url");
    r.sha256 = lower(text_of(doc, "sha256"));
    r.sig = lower(text_of(doc, "sig"));
    r.notes = text_of(doc, "notes");
    // A negative, fractional or quoted size leaves 0, which then goes into the signed text.
    if (auto it = doc.find("size"); it != doc.end()) {
      if (it->is_number_unsigned()) r.size = it->get<uint64_t>();
      else if (it->is_number_integer() && it->get<int64_t>() >= 0) r.size = uint64_t(it->get<int64_t>());
    }
  }
  // No offer is a success, not an error, and so is valid JSON that is not an object. With the
  // build version filled in, is_newer answers false.
  if (r.url.empty()) {
    r.version = std::string(kBuildVersion);
    return r;
  }
  if (r.version.empty() || r.sha256.size() != 64) return base::fail("unvollstaendige Release-Info");
  if (auto st = verify_release(r); !st) return std::unexpected(st.error());
  return r;
}

// Numbers are compared place by place and missing places count as 0: 0.42.60 beats 0.42.9 because
// 60 > 9, and 0.43 equals 0.43.0, so neither is newer.
bool is_newer(std::string_view candidate, std::string_view reference) {
  auto a = numbers_of(candidate), b = numbers_of(reference);
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    uint64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

bool is_newer(std::string_view version) { return is_newer(version, kBuildVersion); }

std::string feed_url() {
  std::string base(kBuiltinUpdateBase);
  if (auto v = base::env("VN_UPDATE_BASE"); v && !base::trim(*v).empty()) base = std::string(base::trim(*v));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/ru/darerad";
}

Result<ReleaseInfo> fetch_release() {
  auto body = http_get(feed_url(), kFeedLimit);
  if (!body) return std::unexpected(body.error());
  return parse_release(*body);
}

Result<std::string> http_get(const std::string& url, std::size_t limit) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return base::fail(url + ": HTTP client not available");
  char errbuf[CURL_ERROR_SIZE] = {0};
  Body body{{}, limit};
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  // Other schemes libcurl knows, such as file, are refused.
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, 15'000L);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, 600'000L);
  // A stalled transfer ends instead of holding the update thread for the whole time-out.
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, 60L);
  // Status codes from 400 up become an error instead of returning the error page as the body.
  curl_easy_setopt(h.get(), CURLOPT_FAILONERROR, 1L);
  // Meant for a length the server announces up front; on_data stops bodies that come without one.
  curl_easy_setopt(h.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  if (auto ca = base::env("SSL_CERT_FILE"); ca && !ca->empty()) curl_easy_setopt(h.get(), CURLOPT_CAINFO, ca->c_str());
  if (auto cd = base::env("SSL_CERT_DIR"); cd && !cd->empty()) curl_easy_setopt(h.get(), CURLOPT_CAPATH, cd->c_str());
  CURLcode rc = curl_easy_perform(h.get());
  // Comes first because on_data's refusal also ends in CURLE_WRITE_ERROR, which the next test
  // would report as a plain transfer failure.
  if (body.too_big || rc == CURLE_FILESIZE_EXCEEDED)
    return base::fail("Download: mehr als " + std::to_string(limit) + " Bytes");
  if (rc == CURLE_WRITE_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE)
    return base::fail("Download: " + std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  if (rc != CURLE_OK) return base::fail(url + ": " + std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  return std::move(body.data);
}

}  // namespace update
