// Arbitrary state.json and passwords.json texts: nothing may crash, a record the
// reader takes must survive its own written form, and a password list never holds
// more than ten entries, empty passwords or labels with control characters.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "app/password_list.hpp"
#include "base/utf8.hpp"
#include "fuzz/fuzz_check.hpp"
#include "host/published.hpp"
#include "security/sealed_text.hpp"

using fuzzing::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A folder of its own for the identity that sealing makes.
  char tmpl[] = "/tmp/od-fuzz-state-XXXXXX";
  if (char* dir = ::mkdtemp(tmpl)) {
    ::setenv("VN_CONFIG", dir, 1);
    ::setenv("VN_REGISTRY_ROOT", (std::string(dir) + "/reg").c_str(), 1);
    ::unsetenv("ProgramData");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto p = hostside::Published::parse(text)) {
    hostside::Published sealed = *p;
    sealed.password = crypto::seal_host_password(p->password);
    auto again = hostside::Published::parse(hostside::published_json(sealed));
    check(again.has_value(), "written form is readable");
    check(*again == *p, "written form reads back");
  }

  auto read = main::parse_password_list(text);
  check(read.entries.size() <= main::kMaxExtraPasswords, "at most ten entries");
  for (const auto& e : read.entries) {
    check(!e.pw.empty(), "no empty password");
    check(base::utf8_decode(e.label).size() <= main::kMaxPasswordLabel, "label length");
    for (char32_t c : base::utf8_decode(e.label)) check(c >= 0x20 && (c < 0x7f || c > 0x9f), "label controls");
  }
  if (!read.resealed.empty()) {
    auto again = main::parse_password_list(read.resealed);
    check(again.entries == read.entries, "resealed file gives the same entries");
    check(again.resealed.empty(), "resealed file is sealed");
  }
  return 0;
}
