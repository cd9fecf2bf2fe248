// Ages of time stamps in words and local date-time texts.
// Time stamps are milliseconds since 1970 (UTC); 0 means "never".
#pragma once

#include <cstdint>
#include <string>

#include "base/clock.hpp"

namespace main {

// "gerade eben", "vor {} Min.", ... in the active language; the clock gives "now".
std::string relative_time_text(uint64_t ms, const base::Clock& clock);
std::string relative_time_text(uint64_t ms);
// With "now" given directly (milliseconds since 1970, negative before it).
std::string relative_time_text_at(uint64_t ms, int64_t now_ms);

// "05.03.2026 14:07" in the present local offset; empty for 0.
std::string format_local_time(uint64_t ms);
// The same with the offset east of UTC given in minutes.
std::string format_time_with_offset(uint64_t ms, int64_t offset_east_minutes);

}  // namespace main
