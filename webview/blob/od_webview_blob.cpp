// The bytes of libod-webview, carried in the program's read-only data.
#include "webview/blob/od_webview_blob.hpp"

__asm__(".section .rodata.od_webview,\"a\",@progbits\n"
        ".balign 64\n"
        "od_webview_blob_begin:\n"
        ".incbin \"" OD_WEBVIEW_SO "\"\n"
        "od_webview_blob_end:\n"
        ".previous\n");

extern "C" const unsigned char od_webview_blob_begin[];
extern "C" const unsigned char od_webview_blob_end[];

namespace webview_blob {

std::span<const unsigned char> bytes() {
  return {od_webview_blob_begin, static_cast<size_t>(od_webview_blob_end - od_webview_blob_begin)};
}

}  // namespace webview_blob
