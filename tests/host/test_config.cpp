// Keeps the suites' log lines out of the user's configuration folder; the folder
// goes again when the test process ends.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {
struct ConfigDir {
  std::string path;
  ConfigDir() {
    char tmpl[] = "/tmp/ondara-hosttest.XXXXXX";
    if (const char* d = mkdtemp(tmpl)) {
      path = d;
      setenv("VN_CONFIG", d, 1);
    }
  }
  ~ConfigDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};
const ConfigDir kConfigDir;
}  // namespace
