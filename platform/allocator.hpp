// How the process's memory allocator hands out and takes back large blocks.
#pragma once

#include <cstddef>

namespace platform {

// For a process whose large buffers come and go (a server's message buffers): each block
// of at least `threshold` bytes is mapped on its own and given back whole when freed, so
// the process's memory follows what it holds instead of keeping its highest mark.
// False when the allocator does not take the setting.
bool return_large_blocks_whole(std::size_t threshold);

}  // namespace platform
