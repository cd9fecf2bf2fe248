/*
 * Hands the byte threshold to mallopt, which answers 1 on success.
 */
#include "platform/allocator.hpp"

#include <malloc.h>

namespace platform {

bool return_large_blocks_whole(std::size_t threshold) { return mallopt(M_MMAP_THRESHOLD, int(threshold)) == 1; }

}  // namespace platform
