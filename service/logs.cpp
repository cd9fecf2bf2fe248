/*
 * Reports installer progress on the console and in a time-stamped log file. The InstallLog methods
 * build a labelled line, print it and hand it to write_line; warnings and errors are also
 * collected for the caller to read later. The free functions log and log_at write to a file alone
 * and create its folder first, which write_line does not do.
 */
#include "service/logs.hpp"

#include <chrono>
#include <cstdio>

#include "app/config_dir.hpp"
#include "base/files.hpp"

namespace setup {

std::string utc_stamp(int64_t secs) {
  if (secs < 0) secs = 0;
  int64_t days = secs / 86400, sod = secs % 86400;
  // Civil date from a day count (proleptic Gregorian).
  int64_t z = days + 719468;
  // Works in 400-year eras of 146097 days and in years that begin in March, so that a leap day is
  // the last day of its year. For secs 0, z is 719468, era 4, doe 135080, yoe 369 and doy 306; mp
  // 10 then gives day 1 of month 1, and 1969 becomes 1970 in the last step.
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lldZ", (long long)y, (long long)m, (long long)d,
                (long long)(sod / 3600), (long long)(sod / 60 % 60), (long long)(sod % 60));
  return buf;
}

namespace {

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Flushes at once, so that lines sent to stdout and stderr keep their order when both end up in
// the same place.
void print(FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

}  // namespace

// Drops the line silently when log_path is unset, its folder is missing or the append fails, so
// callers cannot tell whether it was stored. A bare file name has an empty parent path and is
// checked against the current folder.
void InstallLog::write_line(std::string_view text) {
  if (!log_path) return;
  std::error_code ec;
  // The folder is the command's to create; a missing one means no file.
  if (!fs::is_directory(log_path->parent_path().empty() ? fs::path(".") : log_path->parent_path(), ec)) return;
  (void)base::append_file(*log_path, utc_stamp(now_seconds()) + " " + std::string(text) + "\n");
}

void InstallLog::ok(std::string_view label) {
  std::string t = "OK    " + std::string(label);
  print(stdout, t);
  write_line(t);
}

void InstallLog::warn(std::string_view label, std::string_view message) {
  std::string t = "WARN  " + std::string(label) + ": " + std::string(message);
  print(stdout, t);
  write_line(t);
  warnings.push_back(std::string(label) + ": " + std::string(message));
}

void InstallLog::fail(std::string_view label, std::string_view message) {
  std::string t = "FAIL  " + std::string(label) + ": " + std::string(message);
  print(stderr, t);
  write_line(t);
  errors.push_back(std::string(label) + ": " + std::string(message));
}

void InstallLog::info(std::string_view text) {
  print(stdout, text);
  write_line(text);
}

// A warning returns false too, so stopping after a fatal step is left to the caller.
bool InstallLog::step(std::string_view label, bool fatal, const Status& outcome) {
  if (outcome) {
    ok(label);
    return true;
  }
  if (fatal) fail(label, outcome.error().text());
  else warn(label, outcome.error().text());
  return false;
}

Status log_at(const fs::path& file, std::string_view text) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  return base::append_file(file, utc_stamp(now_seconds()) + " " + std::string(text) + "\n");
}

Status log(std::string_view text) { return log_at(cli_tools::install_log_path(), text); }

std::vector<std::string> install_info(std::string_view id) {
  std::string trimmed(base::trim(id));
  if (trimmed.empty()) trimmed = "(noch nicht vergeben - steht gleich im App-Fenster)";
  return {std::string(60, '-'), "  ID:       " + trimmed,
          "  Passwort / password: im Brenvik Remote-Fenster auf diesem PC / in the Brenvik Remote window on this PC",
          std::string(60, '-')};
}

}  // namespace setup

namespace cli_tools {

std::filesystem::path install_log_path() {
  if (auto m = app_settings::machine_config_dir()) return *m / "install.log";
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "Ondara-install.log";
}

}  // namespace cli_tools
