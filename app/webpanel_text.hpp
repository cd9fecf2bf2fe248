// The texts of the embedded web panel: the start URL, the bridge script, the
// notice call, the navigation rule and the URL checks that guard the system
// browser. Everything here is pure; the page and its URLs are outside input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace web {

// True when `url` lies under `base`: both trimmed of white space, the base of its
// trailing "/"; the url equal to the base or going on with "/" or "?"; no control
// character or white space anywhere in the url.
bool is_under_base(std::string_view url, std::string_view base);

}  // namespace web

namespace app_web {

// The base with every trailing "/" removed.
std::string_view trimmed_base(std::string_view base);

// The token as a URL fragment value: bytes other than letters, digits and "-._~"
// percent-encoded, so base64url and hex tokens stay as they are.
std::string fragment_value(std::string_view token);
// "{base}/devices.html?embed=win&lang={lang}#od_session={token}".
std::string start_url(std::string_view base, std::string_view lang, std::string_view token);
// window.OD_NATIVE with the version (single quotes removed) and the five capabilities.
std::string bridge_script(std::string_view version);

// Code points below 32 and from 127 to 159 dropped, at most `limit` of the rest kept.
std::string clean_text(std::string_view text, size_t limit);
// The notice as a JSON string literal (quotes included), cleaned to 400, with
// U+2028 and U+2029 escaped so that the script stays valid.
std::string notice_literal(std::string_view text);
std::string notice_script(std::string_view text);

// Unicode white space or a control character (C0, DEL, C1) anywhere in the text.
bool has_space_or_control(std::string_view text);
// What an "open" request may hand to the system browser: http:// or https:// (case
// as written), at most 2047 bytes, no white space; nothing that could read as an option.
bool is_openable_url(std::string_view url);

// The top frame may show the base, anything under "{base}/" and about:blank pages;
// `base` is already trimmed. Exact byte comparison.
bool navigation_allowed(std::string_view url, std::string_view base);
// {"type":"open","url":...} for a refused navigation.
std::string open_request_text(std::string_view url);

}  // namespace app_web
