// The cancelled screen of the confirmation window: shown when the viewer
// withdrew the request before it was answered, closing itself after 4 s.
#pragma once

#include <cstdint>
#include <string_view>

#include "ui/confirmui_request.hpp"

namespace confirmui {

// The cancelled screen; true when the person asked to close it.
bool draw_cancelled(const ViewerIdentity& identity, std::string_view time_text, uint64_t elapsed_ms);

// Whole seconds left on the cancelled screen.
uint64_t closes_in(uint64_t elapsed_ms);

}  // namespace confirmui
