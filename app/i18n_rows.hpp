// The key-addressed texts of the user interface, German and English: the table
// behind the lookups by key.
#pragma once

#include <span>

#include "app/i18n.hpp"

namespace i18n {

std::span<const I18nRow> rows();

}  // namespace i18n
