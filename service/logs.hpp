// The two logs of the service side: service.log (Unix seconds, one line per
// call, from several processes without a lock) and install.log (UTC time stamps;
// the installer's OK/WARN/FAIL lines and single set-up lines).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

// service::log (service.log) lives with the host side, which writes it too.
#include "host/service_bits.hpp"

namespace setup {

namespace fs = std::filesystem;

// "2026-03-01 07:05:09Z"; times before 1970 count as 1970-01-01 00:00:00Z.
std::string utc_stamp(int64_t unix_seconds);

struct InstallLog {
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  std::optional<fs::path> log_path;

  void ok(std::string_view label);
  void warn(std::string_view label, std::string_view message);
  void fail(std::string_view label, std::string_view message);
  // An information line: standard output and the file.
  void info(std::string_view text);
  void write_line(std::string_view text);
  // OK on success; FAIL (fatal) or WARN with the error's text. True on success.
  bool step(std::string_view label, bool fatal, const Status& outcome);
};

// One line to install.log at `cli_tools::install_log_path`, creating its folder;
// only a failure to open the file is returned.
Status log(std::string_view text);
Status log_at(const fs::path& file, std::string_view text);

// The four lines printed after a successful installation.
std::vector<std::string> install_info(std::string_view id);

}  // namespace setup

namespace cli_tools {

// install.log in the machine folder, else Ondara-install.log in the temporary folder.
std::filesystem::path install_log_path();

}  // namespace cli_tools
