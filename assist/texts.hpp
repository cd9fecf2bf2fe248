// The assistant's own texts in German and English. The shared text rows carry
// older wordings under the same keys; the assistant reads its own first.
#pragma once

#include <string>
#include <string_view>

namespace assist {

// The text of `key` in the active language: the assistant's table, else the shared rows.
std::string_view text(std::string_view key);
// The text of `key` with every "{}" replaced by value.
std::string fill(std::string_view key, std::string_view value);

}  // namespace assist
