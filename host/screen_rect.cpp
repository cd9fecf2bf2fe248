/*
 * Formats a screen rectangle for the log; doubled braces print as one.
 */
#include "host/screen_rect.hpp"

#include "base/text_format.hpp"

namespace hostside {

std::string to_log(const ScreenRect& r) {
  return base::fmt("ScreenRect {{ x: {}, y: {}, w: {}, h: {} }}", r.x, r.y, r.w, r.h);
}

}  // namespace hostside
