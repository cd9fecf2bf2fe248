/*
 * Opens a remote desktop session by writing a .rdp file and starting xfreerdp on it, although log
 * and error texts speak of mstsc. open_session checks the host, writes the file, stores the
 * credential, launches the client and then schedules cleanup, which removes file and credential
 * after a delay. The password stays out of the file and the arguments: it is sealed into a file
 * below XDG_RUNTIME_DIR and passed on as standard input for the client. Handoff carries the store,
 * launcher, sleep and scheduler as replaceable functions.
 */
#include "contacts/partners/rdp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "app/i18n.hpp"
#include "app/logs.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "platform/browser_launch.hpp"
#include "platform/child_process.hpp"
#include "platform/data_protection.hpp"
#include "security/digest.hpp"
#include "platform/known_folders.hpp"

namespace rdp {
namespace {

namespace fs = std::filesystem;
namespace dp = platform::data_protection;

// read_session_credential must pass the same text that was used for sealing, so a change here
// makes credentials already stored unreadable.
constexpr std::string_view kCredentialEntropy = "vantora-v1 rdp credential";

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view trim_space(std::string_view s) { return base::trim_unicode(s); }

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

fs::path temp_folder(const Handoff& how) {
  if (!how.temp_dir.empty()) return how.temp_dir;
  return known_folders::temp();
}

std::optional<fs::path> credential_dir() {
  auto run = base::env("XDG_RUNTIME_DIR");
  // A blank value counts as unset. There is no fallback folder: the credential is then not stored,
  // and the client starts without a password.
  if (!run || base::trim(*run).empty()) return std::nullopt;
  return fs::path(*run) / "ondara-credentials";
}

fs::path credential_file(const fs::path& dir, const std::string& target) {
  // Hex digits keep the slash in "TERMSRV/host" from acting as a folder separator.
  return dir / (base::hex_encode(base::as_bytes(target)) + ".cred");
}

// A new file only: a planted file or link of that name is removed first and never followed.
Status write_exclusive(const fs::path& path, std::string_view data) {
  ::unlink(path.c_str());
  // If something takes the name between unlink and open, O_EXCL makes the open fail instead of
  // writing into it. Mode 0600 gives access to the owner alone.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(errno_text(errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close and unlink may overwrite errno. Removing the file keeps a
      // cut-off one from being read later.
      int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return base::fail(errno_text(e));
    }
    done += size_t(n);
  }
  // close can still report a delayed write error, so success is claimed only after it.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return base::fail(errno_text(e));
  }
  return base::ok();
}

void wipe_text(std::string& s) {
  // Must come before clear(), which would leave the characters in the buffer.
  crypto::wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), s.size()));
  s.clear();
}

}  // namespace

bool is_valid_host(std::string_view text) {
  std::string_view h = trim_space(text);
  if (h.empty() || h.size() > 255) return false;
  // Bracketed IPv6 such as [::1]. Anything shorter than four characters, like [:], falls through
  // to the plain rule and fails there on its bracket.
  if (h.front() == '[' && h.back() == ']' && h.size() >= 4) {
    for (char c : h.substr(1, h.size() - 2))
      if (!hex_digit(c) && c != '.' && c != ':') return false;
    return true;
  }
  // A letter or digit at both ends rules out a leading dash or dot. A bare fe80::1 fails in the
  // loop on its colon, so IPv6 needs the brackets.
  if (!ascii_alnum(h.front()) || !ascii_alnum(h.back())) return false;
  for (char c : h)
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

std::string clean_field(std::string_view text) {
  std::string out;
  for (char32_t cp : base::utf8_decode(text)) {
    // Control characters become blanks, so "a\r\nb" turns into "a" and "b" with two blanks between
    // them. A line break left in a value would start a setting of its own in the .rdp file.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) cp = U' ';
    base::utf8_append(out, cp);
  }
  return std::string(trim_space(out));
}

std::string user_name(const RdpJob& job) {
  std::string user = clean_field(job.username), domain = clean_field(job.domain);
  // The domain is put in front only when the user name carries none: "admin" with "office" gives
  // "office\admin", while "admin@office" stays as it is. An empty user stays empty whatever the
  // domain.
  if (!user.empty() && !domain.empty() && user.find('\\') == std::string::npos && user.find('@') == std::string::npos)
    return domain + "\\" + user;
  return user;
}

std::string file_label(const RdpJob& job) {
  std::string_view source = trim_space(job.name).empty() ? std::string_view(job.host) : std::string_view(job.name);
  std::string out;
  size_t n = 0;
  for (char32_t cp : base::utf8_decode(source)) {
    // Counts code points, and each gives exactly one ASCII character, so the label has at most 50
    // bytes: "Büro 1" becomes "B_ro_1". Slashes turn into underscores too, which keeps the file in
    // its folder.
    if (n++ == 50) break;
    char c = cp < 0x80 ? char(cp) : '\0';
    out += (c != '\0' && (ascii_alnum(c) || c == '_' || c == '-' || c == '.')) ? c : '_';
  }
  return out;
}

std::vector<std::string> rdp_lines(const RdpJob& job) {
  std::string host = clean_field(job.host), gateway = clean_field(job.gateway), user = user_name(job);
  std::vector<std::string> lines;
  std::string address = host;
  // 3389 is the standard RDP port and 0 counts as not set; both leave the bare host, while 3390
  // gives "host:3390".
  if (job.port != 3389 && job.port != 0) address += ":" + std::to_string(job.port);
  lines.push_back("full address:s:" + address);
  if (!user.empty()) lines.push_back("username:s:" + user);
  for (const char* l : {"prompt for credentials:i:0", "promptcredentialonce:i:1", "authentication level:i:2",
                        "screen mode id:i:2", "use multimon:i:0", "session bpp:i:32", "smart sizing:i:1",
                        "dynamic resolution:i:1", "redirectclipboard:i:1", "autoreconnection enabled:i:1"})
    lines.emplace_back(l);
  if (job.console) lines.emplace_back("administrative session:i:1");
  if (!gateway.empty()) {
    lines.push_back("gatewayhostname:s:" + gateway);
    lines.emplace_back("gatewayusagemethod:i:1");
    lines.emplace_back("gatewaycredentialssource:i:4");
    lines.emplace_back("gatewayprofileusagemethod:i:1");
  } else {
    lines.emplace_back("gatewayusagemethod:i:0");
  }
  return lines;
}

base::Bytes utf16le(std::string_view text) {
  base::Bytes out;
  auto put = [&](uint32_t u) {
    out.push_back(uint8_t(u & 0xFF));
    out.push_back(uint8_t(u >> 8));
  };
  for (char32_t cp : base::utf8_decode(text)) {
    if (cp >= 0x10000) {
      // Surrogate pair for code points above U+FFFF: U+1F600 leaves 0xF600, whose upper bits give
      // D83D and lower ten bits DE00, stored low byte first as 3D D8 00 DE.
      uint32_t v = uint32_t(cp) - 0x10000;
      put(0xD800 | (v >> 10));
      put(0xDC00 | (v & 0x3FF));
    } else {
      put(uint32_t(cp));
    }
  }
  return out;
}

std::string rdp_file_bytes(const RdpJob& job) {
  std::string text;
  for (const auto& l : rdp_lines(job)) text += l + "\r\n";
  base::Bytes body = utf16le(text);
  // The byte order mark that announces UTF-16LE to the reader.
  std::string out = "\xFF\xFE";
  out.append(base::as_text(body));
  return out;
}

CredentialStore session_credentials() {
  CredentialStore s;
  s.write = [](const std::string& target, const std::string& user, base::ByteView blob) -> Status {
    auto dir = credential_dir();
    if (!dir) return base::fail("XDG_RUNTIME_DIR is not set");
    if (auto st = base::create_dirs(*dir, true); !st) return st;
    // Layout is user name, one zero byte, then the blob: "al" with password "x" gives 61 6C 00 78
    // 00. The name must hold no zero itself; user_name sees to that, as clean_field turns control
    // characters into blanks.
    base::Bytes plain(user.begin(), user.end());
    plain.push_back(0);
    plain.insert(plain.end(), blob.begin(), blob.end());
    auto sealed = dp::protect(plain, base::as_bytes(kCredentialEntropy), dp::Scope::User);
    // Wiped before the result is tested, so the clear text goes on the failing path as well.
    crypto::wipe(plain);
    if (!sealed) return base::fail("data protection failed");
    return write_exclusive(credential_file(*dir, target), base::as_text(*sealed));
  };
  s.remove = [](const std::string& target) {
    if (auto dir = credential_dir()) ::unlink(credential_file(*dir, target).c_str());
  };
  return s;
}

std::optional<StoredCredential> read_session_credential(const std::string& target) {
  auto dir = credential_dir();
  if (!dir) return std::nullopt;
  auto sealed = base::read_file(credential_file(*dir, target), 1 << 16);
  if (!sealed) return std::nullopt;
  auto plain = dp::unprotect(base::as_bytes(*sealed), base::as_bytes(kCredentialEntropy));
  if (!plain) return std::nullopt;
  // The first zero ends the user name. Later ones belong to the password, since ASCII characters
  // in UTF-16 carry a zero byte each.
  auto zero = std::find(plain->begin(), plain->end(), uint8_t(0));
  if (zero == plain->end()) return std::nullopt;
  StoredCredential c{std::string(plain->begin(), zero), base::Bytes(zero + 1, plain->end())};
  crypto::wipe(*plain);
  return c;
}

Status spawn_client(const std::vector<std::string>& args, std::string_view input) {
  if (args.empty()) return base::fail("no program");
  int in[2] = {-1, -1};
  // Both ends close on exec: a client that inherited the write end would hold its own input open
  // and not see it end.
  if (::pipe2(in, O_CLOEXEC) != 0) return base::fail(errno_text(errno));
  platform::QuietStart how;
  how.stdin_fd = in[0];
  // A session of its own: no terminal to ask on, the answers come through the pipe.
  how.own_session = true;
  auto started = platform::start_quiet(args[0], {args.begin() + 1, args.end()}, how);
  if (started && !input.empty()) {
    // Our own read end is still open, so the write never meets a closed pipe.
    size_t done = 0;
    while (done < input.size()) {
      ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += size_t(n);
    }
  }
  ::close(in[0]);
  ::close(in[1]);
  // Tested only after both pipe ends are closed, so a failed start leaves no descriptor behind.
  if (!started) return base::fail(started.error().text());
  // The exit status is collected elsewhere, so the client leaves no zombie and this call does not
  // wait for the session to end.
  platform::reap_in_background(*started);
  return base::ok();
}

// Blocks for the whole delay, which is why open_session hands it to run_later or a thread. The
// pause leaves the client time to read the file. `stored` limits the removal to a credential this
// job wrote.
void cleanup(const fs::path& file, const std::string& target, bool stored, const Handoff& how) {
  if (how.sleep) how.sleep(kCleanupDelay);
  else std::this_thread::sleep_for(kCleanupDelay);
  if (stored && how.credentials.remove) how.credentials.remove(target);
  std::error_code ec;
  fs::remove(file, ec);
}

Status open_session(const RdpJob& job, const Handoff& how) {
  if (!is_valid_host(job.host)) return base::fail(std::string(i18n::tr_literal("Ungültiger Computername")));
  // is_valid_host judged the trimmed text, so surrounding blanks must go before the name enters
  // the target and the log.
  std::string host = clean_field(job.host);
  fs::path file = temp_folder(how) / ("brenvik-remote-" + file_label(job) + "-" + std::to_string(::getpid()) + ".rdp");
  if (auto st = write_exclusive(file, rdp_file_bytes(job)); !st)
    return base::fail(i18n::tr_fmt("RDP-Datei: {}", st.error().text()));

  std::string user = user_name(job), target = "TERMSRV/" + host;
  bool stored = false;
  if (!job.password.empty() && !user.empty()) {
    base::Bytes blob = utf16le(job.password);
    // A missing store counts as a failed write. Neither stops the session: `stored` stays false,
    // so /from-stdin is left out and no password is passed on.
    Status st = how.credentials.write ? how.credentials.write(target, user, blob) : base::fail("no credential store");
    crypto::wipe(blob);
    if (st) stored = true;
    else main::capture_log("rdp: credential not stored (" + st.error().text() + "), mstsc will ask");
  }

  // The client has no terminal to ask about a certificate it cannot verify (a host's
  // own self-signed one, the Windows default): it trusts it on first use and refuses
  // a changed one on every later start.
  std::vector<std::string> argv = {"xfreerdp", file.string(), "/cert:tofu"};
  if (job.console) argv.emplace_back("/admin");
  std::string input;
  if (stored) {
    // The client cannot read the credential store: it is asked on standard input.
    // With the user name in the .rdp file it asks for the password alone.
    argv.emplace_back("/from-stdin");
    input += job.password + "\n";
  }
  Status started = how.launch ? how.launch(argv, input) : base::fail("no launcher");
  wipe_text(input);
  if (!started) return base::fail(i18n::tr_fmt("mstsc: {}", started.error().text()));
  main::capture_log("rdp: mstsc started for " + host + " (console " + (job.console ? "true" : "false") +
                    ", password " + (stored ? "handed over" : "asked by mstsc") + ")");
  // Captures copies, because it may run after this call has returned, when `job` and `how` may be
  // gone.
  auto job_cleanup = [file, target, stored, how] { cleanup(file, target, stored, how); };
  if (how.run_later) {
    how.run_later(job_cleanup);
  } else {
    // std::thread throws when no thread can be started. The client is already running by then, so
    // the call still reports success.
    try {
      std::thread(job_cleanup).detach();
    } catch (const std::system_error&) {
    }
  }
  return base::ok();
}

}  // namespace rdp
