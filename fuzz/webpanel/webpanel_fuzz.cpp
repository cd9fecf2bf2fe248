// Arbitrary bytes as a page's request text, as a URL against a base and as a
// notice: nothing may crash, an accepted request keeps its limits, and the notice
// literal is always one valid JSON string without raw line separators.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/webpanel_text.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "fuzz/fuzz_check.hpp"
#include "ui/webpanel_requests.hpp"

using fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto r = app_web::parse_request(text)) {
    if (auto* c = std::get_if<app_web::Connect>(&*r)) {
      check(c->id.size() >= 6 && c->id.size() <= 12, "connect id length");
      check(c->ticket.size() <= 2048, "ticket length");
    } else if (auto* o = std::get_if<app_web::Open>(&*r)) {
      check(app_web::is_openable_url(o->url), "open url checked");
    } else if (auto* d = std::get_if<app_web::Rdp>(&*r)) {
      check(d->job.port >= 1, "rdp port");
    }
  }

  // The first line is the base, the rest the URL.
  size_t nl = text.find('\n');
  std::string_view base = text.substr(0, nl);
  std::string_view url = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  if (web::is_under_base(url, base)) check(!app_web::has_space_or_control(base::trim_unicode(url)), "no space in url");

  std::string literal = app_web::notice_literal(text);
  check(literal.find("\xE2\x80\xA8") == std::string::npos && literal.find("\xE2\x80\xA9") == std::string::npos,
        "no raw line separators");
  auto parsed = nlohmann::json::parse(literal, nullptr, false);
  check(parsed.is_string(), "literal is a JSON string");
  check(base::utf8_decode(parsed.get<std::string>()).size() <= 400, "at most 400 code points");
  return 0;
}
