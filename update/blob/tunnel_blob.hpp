// The od-tunnel program of this build, carried in ondara's read-only data.
#pragma once

#include <span>

namespace setup_service {

std::span<const unsigned char> tunnel_image();

}  // namespace setup_service
