// UTF-8 checks and code-point walking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Strict check: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// Code points of a valid UTF-8 text (invalid bytes become U+FFFD).
std::vector<char32_t> utf8_decode(std::string_view s);
void utf8_append(std::string& out, char32_t cp);
std::string utf8_encode(const std::vector<char32_t>& cps);

// Unicode white space (the White_Space property); a byte-order mark is not white space.
bool is_unicode_space(char32_t cp);
// Both ends trimmed of Unicode white space; stray bytes count as text.
std::string_view trim_unicode(std::string_view s);
// Removes any number of leading byte-order marks (U+FEFF).
std::string_view strip_boms(std::string_view s);
// Equal when only the case of ASCII letters differs; other bytes compare as they are.
bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace base
