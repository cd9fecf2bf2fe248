// Trimming of Unicode white space (the White_Space property) from UTF-8 text.
#pragma once

#include <string_view>

namespace crypto {

bool is_unicode_space(char32_t cp);
// Both ends; the text must be valid UTF-8. A byte-order mark is not white space.
std::string_view trim_unicode(std::string_view s);
// Removes any number of leading U+FEFF.
std::string_view strip_boms(std::string_view s);

}  // namespace crypto
