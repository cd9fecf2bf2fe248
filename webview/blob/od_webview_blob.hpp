// The carried bytes of libod-webview, written out and loaded by the web panel's loader.
#pragma once

#include <cstddef>
#include <span>

namespace webview_blob {

std::span<const unsigned char> bytes();

}  // namespace webview_blob
