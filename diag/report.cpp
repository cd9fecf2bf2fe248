/*
 * Formats, prints and collects the lines of a diagnostic, then writes the collected text to a file
 * in one go.
 */
#include "diag/report.hpp"

#include <cstdarg>
#include <cstdio>

#include "app/config_dir.hpp"
#include "base/files.hpp"

namespace cli_tools {

std::string text(const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return {};
  if (size_t(n) < sizeof buf) return std::string(buf, size_t(n));
  // n does not count the terminator: 511 characters fit the buffer above, 512 need this second
  // pass. The first vsnprintf used up the argument list, so it is started again.
  std::string big(size_t(n) + 1, '\0');
  va_start(ap, format);
  std::vsnprintf(big.data(), big.size(), format, ap);
  va_end(ap);
  big.resize(size_t(n));
  return big;
}

void Report::line(std::string_view t) {
  // Written by length, as a string_view need not end in a null byte.
  std::fwrite(t.data(), 1, t.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  text_.append(t);
  text_.push_back('\n');
}

bool Report::save(std::string_view name) const {
  base::WriteOptions opt;
  opt.create_parents = true;
  auto st = base::write_file_atomic(app_settings::config_dir() / name, text_, opt);
  if (!st) {
    std::fprintf(stderr, "%.*s: %s\n", int(name.size()), name.data(), st.error().text().c_str());
    return false;
  }
  return true;
}

}  // namespace cli_tools
