// Hands a Remote Desktop entry to the system's RDP client: a .rdp file, a
// session-only credential, the client started with an argument vector, and a
// clean-up two minutes later.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace rdp {

struct RdpJob {
  std::string name, host, username, domain, gateway;
  std::string password;  // used as given, never trimmed
  uint16_t port = 0;
  bool console = false;
};

bool is_valid_host(std::string_view text);
// Control characters (C0, DEL and C1) become spaces, then white space is trimmed.
std::string clean_field(std::string_view text);
// DOMAIN\user when both are set and the user name holds no "\" or "@".
std::string user_name(const RdpJob& job);
// At most 50 characters of the name (or the host when the name is blank), others than [A-Za-z0-9_.-] as "_".
std::string file_label(const RdpJob& job);
// The file's lines in order, without line ends.
std::vector<std::string> rdp_lines(const RdpJob& job);
// FF FE, then the lines as UTF-16LE, each ended by CR LF.
std::string rdp_file_bytes(const RdpJob& job);
// UTF-16LE code units of a UTF-8 text, surrogate pairs above U+FFFF.
base::Bytes utf16le(std::string_view text);

// The credential the client picks up: kept for this login session only.
struct CredentialStore {
  std::function<Status(const std::string& target, const std::string& user, base::ByteView blob)> write;
  std::function<void(const std::string& target)> remove;
};
// Files sealed by the user-scope data protection in $XDG_RUNTIME_DIR/ondara-credentials (0700).
CredentialStore session_credentials();
// The stored user name and UTF-16LE blob, for the clean-up check and tests.
struct StoredCredential {
  std::string user;
  base::Bytes blob;
};
std::optional<StoredCredential> read_session_credential(const std::string& target);

// Starts argv[0] (looked up in PATH) in a session of its own, `input` written to its
// standard input; not waited for. The error is the system's text.
using Launcher = std::function<Status(const std::vector<std::string>& argv, std::string_view input)>;
Status spawn_client(const std::vector<std::string>& argv, std::string_view input);

struct Handoff {
  CredentialStore credentials = session_credentials();
  Launcher launch = spawn_client;
  std::function<void(std::chrono::seconds)> sleep;  // empty: the real clock
  // Runs the clean-up; empty: a detached thread.
  std::function<void(std::function<void()>)> run_later;
  std::filesystem::path temp_dir;  // empty: TMPDIR, else /tmp
};

// Errors: "Ungültiger Computername", "RDP-Datei: {}", "mstsc: {}" (through the literal lookup).
Status open_session(const RdpJob& job, const Handoff& how = {});
void cleanup(const std::filesystem::path& file, const std::string& target, bool stored, const Handoff& how);

inline constexpr std::chrono::seconds kCleanupDelay{120};

}  // namespace rdp
