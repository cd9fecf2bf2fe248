// German texts that call sites write as literals, with their English texts: the
// table behind the German-to-English map.
#pragma once

#include <span>

#include "app/i18n.hpp"

namespace i18n {

std::span<const LiteralPair> literal_pairs();

}  // namespace i18n
