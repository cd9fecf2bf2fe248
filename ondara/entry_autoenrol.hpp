// The tunnel auto-enrol job of a managed PC on the real world.
#pragma once

#include <functional>

namespace main {

// The tunnel auto-enrol job's tick on the real world, its state inside.
std::function<void()> auto_enrol_step();

}  // namespace main
