// A scripted "browser" over libcurl: single requests that follow no redirect and
// hand back the status, the header lines and the body.
#pragma once

#include <curl/curl.h>

#include <cctype>
#include <map>
#include <optional>
#include <string>

#include "net/http_api.hpp"

namespace testsupport {

// curl_request makes one blocking transfer on a handle of its own, so no cookie or connection
// carries over to the next call. While it runs, libcurl's callbacks write body bytes and header
// values straight into the page. A failed transfer leaves its text in `error`, whereas an HTTP
// status such as 404 is an ordinary answer with `error` empty.
struct CurlPage {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string error;  // the client's text when no answer came
};

inline CurlPage curl_request(const std::string& url, std::optional<std::string> form_body = std::nullopt,
                             long timeout_s = 20) {
  CurlPage page;
  CURL* h = curl_easy_init();
  if (!h) {
    page.error = "no curl";
    return page;
  }
  // The plus turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
  // needs.
  auto on_body = +[](char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  };
  // Gets one header line at a time. The status line has no colon and is skipped; a name that comes
  // twice keeps its last value.
  auto on_header = +[](char* p, size_t s, size_t n, void* u) {
    std::string line(p, s * n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon), value = line.substr(colon + 1);
      for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      // For "Location: /x\r\n" the value is " /x\r\n": a = 1, b = 2, leaving "/x".
      size_t a = value.find_first_not_of(" \t"), b = value.find_last_not_of(" \t\r\n");
      (*static_cast<std::map<std::string, std::string>*>(u))[name] =
          a == std::string::npos ? std::string() : value.substr(a, b - a + 1);
    }
    return s * n;
  };
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &page.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &page.headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, timeout_s);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (form_body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so form_body must stay unchanged until the
    // transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, form_body->c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, long(form_body->size()));
  }
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) page.error = curl_easy_strerror(rc);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &page.status);
  curl_easy_cleanup(h);
  return page;
}

inline std::string form_encode(const std::string& s) { return account::query_encode(s); }

}  // namespace testsupport
