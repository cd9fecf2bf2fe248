// The waiting-room screen: a centred card with a person icon, the title, three
// pulsing dots, a message and a Cancel button.
#pragma once

#include <cstdint>
#include <string_view>

#include "meet/ui/theme_widgets.hpp"

namespace meetwindow {

// 1 when Cancel was pressed in this frame, otherwise 0. Asks for a repaint after 20 ms.
uint8_t waiting_screen(const RepaintFn& repaint, std::string_view title, std::string_view message);

}  // namespace meetwindow
