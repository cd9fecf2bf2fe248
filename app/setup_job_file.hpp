// pending-setup.json: the job the installer leaves for the process that redeems
// the set-up code once the relay has given this PC its ID. Installer, service,
// agent and GUI share this one reader and writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace setup_service {

struct Job {
  std::string code;
  std::string name;     // already cleaned; empty when none was given
  std::string consent;  // "ask", "unattended" or empty
  uint64_t at = 0;      // Unix seconds of writing
};

// Trimmed, 6 to 24 bytes of ASCII letters, digits, '-' and '_'.
bool code_ok(std::string_view code);

// The machine folder's pending-setup.json.
std::filesystem::path pending_setup_path();
// The file's text: pretty-printed, keys code, name, consent, at.
std::string job_text(const Job& job);
// Leading byte-order marks and white space allowed, unknown keys skipped; none for
// a repeated key, a wrong type, no code or a code that breaks the rule.
std::optional<Job> parse_job(std::string_view text);
// Whether a job file there may be trusted: the file and its folder belong to root
// or to this user, and neither group nor others can write them.
bool job_file_trusted(const std::filesystem::path& file);
// None when missing, unreadable, untrusted or invalid.
std::optional<Job> read_pending_setup();
// Creates the folder, then replaces the file through a temporary file and a rename;
// readable by all, writable by its owner only.
Status write_pending_setup(const Job& job);
Status remove_pending_setup();

}  // namespace setup_service
