// The lines a diagnostic prints, kept for its report file in the configuration folder.
#pragma once

#include <string>
#include <string_view>

namespace cli_tools {

// printf-style text of one line (no line end).
std::string text(const char* format, ...) __attribute__((format(printf, 1, 2)));

class Report {
 public:
  // Prints the line on standard output at once and keeps it.
  void line(std::string_view text);
  const std::string& text() const { return text_; }
  // Writes the kept lines to `name` in the configuration folder (temporary file, rename);
  // false after the reason went to standard error.
  bool save(std::string_view name) const;

 private:
  std::string text_;
};

}  // namespace cli_tools
