// The assistant's texts in German and English, from the shared text rows.
#pragma once

#include <string>
#include <string_view>

namespace assist {

// The text of `key` in the active language.
std::string_view text(std::string_view key);
// The text of `key` with every "{}" replaced by value.
std::string fill(std::string_view key, std::string_view value);

}  // namespace assist
