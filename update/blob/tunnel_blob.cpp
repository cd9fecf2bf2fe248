// The bytes of this build's od-tunnel, carried in the program's read-only data.
#include <span>

#include "update/blob/tunnel_blob.hpp"

__asm__(".section .rodata.od_tunnel,\"a\",@progbits\n"
        ".balign 64\n"
        "od_tunnel_blob_begin:\n"
        ".incbin \"" OD_TUNNEL_EXE "\"\n"
        "od_tunnel_blob_end:\n"
        ".previous\n");

extern "C" const unsigned char od_tunnel_blob_begin[];
extern "C" const unsigned char od_tunnel_blob_end[];

namespace setup_service {

std::span<const unsigned char> tunnel_image() {
  return {od_tunnel_blob_begin, static_cast<size_t>(od_tunnel_blob_end - od_tunnel_blob_begin)};
}

}  // namespace setup_service
