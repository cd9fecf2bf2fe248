/*
 * Builds the strings that go into the web view and judges the URLs that come out of it. start_url,
 * bridge_script and notice_script make what the view loads or runs, each treating its input so
 * that it cannot leave its place in the URL or literal. The URL checks share has_space_or_control,
 * except navigation_allowed, which compares bytes only.
 */
#include "app/webpanel_text.hpp"

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace {

bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

}  // namespace

namespace web {

bool is_under_base(std::string_view url, std::string_view base) {
  url = base::trim_unicode(url);
  base = app_web::trimmed_base(base::trim_unicode(base));
  if (base.empty() || url.empty()) return false;
  if (app_web::has_space_or_control(url)) return false;
  if (url.size() < base.size() || url.substr(0, base.size()) != base) return false;
  if (url.size() == base.size()) return true;
  // A prefix match alone is not enough: after a base ending in "host", "host/a" and "host?x" pass,
  // while "host2" and "host:81" do not.
  char next = url[base.size()];
  return next == '/' || next == '?';
}

}  // namespace web

namespace app_web {

std::string_view trimmed_base(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

std::string fragment_value(std::string_view token) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes above 127 give a valid index into kHex. For example "+" is 0x2B and
  // becomes "%2B".
  for (unsigned char c : token) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string start_url(std::string_view base, std::string_view lang, std::string_view token) {
  std::string url(trimmed_base(base));
  url += "/devices.html?embed=win&lang=";
  url += lang;
  // The token stands in the fragment, which browsers do not send with the request.
  url += "#od_session=";
  url += fragment_value(token);
  return url;
}

std::string bridge_script(std::string_view version) {
  std::string v;
  // The version goes into a single-quoted literal, which a quote would end early.
  for (char c : version)
    if (c != '\'') v.push_back(c);
  return "window.OD_NATIVE={platform:'win',version:'" + v +
         "',caps:['connect','teamviewer','meeting','open','rdp']};window.OD_EMBEDDED=true;";
}

std::string clean_text(std::string_view text, size_t limit) {
  std::string out;
  // Counts kept code points, not bytes, so dropped characters use up none of the limit and no
  // character is cut in half.
  size_t kept = 0;
  for (char32_t c : base::utf8_decode(text)) {
    if (kept == limit) break;
    if (is_control(c)) continue;
    base::utf8_append(out, c);
    ++kept;
  }
  return out;
}

std::string notice_literal(std::string_view text) {
  std::string literal;
  try {
    literal = nlohmann::json(clean_text(text, 400)).dump();
  } catch (const nlohmann::json::exception&) {
    // dump throws on invalid UTF-8; an empty literal keeps the script well formed.
    literal = "\"\"";
  }
  std::string out;
  out.reserve(literal.size());
  for (size_t i = 0; i < literal.size(); ++i) {
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (literal.compare(i, 2, "\xE2\x80") == 0 && i + 2 < literal.size() &&
        (literal[i + 2] == '\xA8' || literal[i + 2] == '\xA9')) {
      out += literal[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // The loop adds the third step, so all three bytes of the separator are passed.
      i += 2;
    } else {
      out.push_back(literal[i]);
    }
  }
  return out;
}

std::string notice_script(std::string_view text) {
  return "window.odAppNotice && window.odAppNotice(" + notice_literal(text) + ", false)";
}

bool has_space_or_control(std::string_view text) {
  for (char32_t c : base::utf8_decode(text))
    if (is_control(c) || base::is_unicode_space(c)) return true;
  return false;
}

bool is_openable_url(std::string_view url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) return false;
  return url.size() <= 2047 && !has_space_or_control(url);
}

bool navigation_allowed(std::string_view url, std::string_view base) {
  if (url == base) return true;
  // `base` must come without a trailing "/", or the byte looked at would be the one after the
  // slash. Unlike is_under_base, a "?" directly after the base is refused.
  if (url.size() > base.size() && url.starts_with(base) && url[base.size()] == '/') return true;
  return url.starts_with("about:blank");
}

std::string open_request_text(std::string_view url) {
  nlohmann::ordered_json j;
  j["type"] = "open";
  j["url"] = std::string(url);
  // Invalid UTF-8 is replaced, not thrown on, as this runs inside a callback of the view.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace app_web
