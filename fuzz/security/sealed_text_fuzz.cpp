/*
 * Opens the input as a sealed host password, as sealed text and as raw protected bytes. The
 * initializer runs once before that and seals a sample in both text forms.
 */
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/data_protection.hpp"
#include "security/sealed_text.hpp"

// Private folders so the machine key and the data-protection keys exist.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The variables must be set before the seal calls below, or those would work with the user's own
  // folders. The process id keeps parallel runs apart.
  std::string root = "/tmp/od-fuzz-sealed-" + std::to_string(::getpid());
  ::setenv("VN_CONFIG", (root + "/config").c_str(), 1);
  ::setenv("HOME", (root + "/home").c_str(), 1);
  ::setenv("ProgramData", (root + "/pd").c_str(), 1);
  ::setenv("VN_REGISTRY_ROOT", (root + "/reg").c_str(), 1);
  (void)crypto::seal_host_password("seed");
  (void)crypto::seal_dpapi_text(base::as_bytes("seed"), {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)crypto::open_host_password(text);
  (void)crypto::open_dpapi_text(text, base::as_bytes("e"));
  (void)platform::data_protection::unprotect(base::ByteView(data, size), {});
  return 0;
}
