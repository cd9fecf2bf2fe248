// Keeps the suites' log lines out of the user's configuration folder.
#include <cstdlib>
#include <string>

namespace {
const int kConfigDir = [] {
  char tmpl[] = "/tmp/ondara-hosttest.XXXXXX";
  if (const char* d = mkdtemp(tmpl)) setenv("VN_CONFIG", d, 1);
  return 0;
}();
}  // namespace
