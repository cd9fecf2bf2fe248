/*
 * Finds a name for this device and reduces names to letters, digits and a few separators.
 * device_name collects the system host name and three environment variables; first_usable_name
 * cleans each in turn and passes over those that end up empty or look like an address. The
 * hostname program is started when none of them is usable. Cleaning comes before the address test,
 * so the test sees the very text that would be returned.
 */
#include "app/device_name.hpp"

#include <arpa/inet.h>
#include <locale.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "platform/child_process.hpp"

namespace browser_login {
namespace {

// Unicode character classes come from the C.UTF-8 locale, independent of the
// process's own locale.
locale_t unicode_locale() {
  // Created once and kept for the life of the process. Two spellings are tried because systems
  // differ; if both fail, is_unicode_alnum accepts ASCII alone.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", locale_t(0));
    return l;
  }();
  return loc;
}

bool is_unicode_alnum(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // U+FFFD stands for undecodable input, so damaged bytes drop out of a name.
  if (c == 0xFFFD) return false;
  locale_t loc = unicode_locale();
  return loc && iswalnum_l(wint_t(c), loc);
}

bool is_ipv4(std::string_view s) {
  if (s.empty() || s.size() > 15) return false;
  std::string z(s);
  in_addr a;
  return inet_pton(AF_INET, z.c_str(), &a) == 1;
}

bool is_ip(std::string_view s) {
  if (is_ipv4(s)) return true;
  if (s.empty() || s.size() > 64) return false;
  std::string z(s);
  in6_addr a;
  return inet_pton(AF_INET6, z.c_str(), &a) == 1;
}

std::optional<std::string> unicode_env(const char* name) {
  auto v = base::env(name);
  if (!v || !base::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> system_host_name() {
  char buf[513] = {};
  // One byte less than the zeroed buffer is offered, so the text stays terminated even if the name
  // is cut.
  if (gethostname(buf, sizeof(buf) - 1) != 0) return std::nullopt;
  std::string s(buf);
  while (!s.empty() && s.back() == '\0') s.pop_back();
  // Invalid sequences are replaced rather than refused.
  return base::utf8_encode(base::utf8_decode(s));
}

// Standard output of `hostname` from the search path; its exit status is not looked at.
std::optional<std::string> hostname_program() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  platform::QuietStart how;
  how.stdout_fd = fds[1];
  auto started = platform::start_quiet("hostname", {}, how);
  // The parent must close its write end, or the read loop would never see end of file after the
  // child exits.
  close(fds[1]);
  if (!started) {
    close(fds[0]);
    return std::nullopt;
  }
  pid_t pid = *started;
  std::string out;
  char buf[512];
  // The size is tested before each read of up to 512 bytes, so at most 4095 + 512 = 4607 bytes are
  // kept.
  while (out.size() < 4096) {
    ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  // Closed before waiting: a child with more to write then gets an error instead of blocking on a
  // full pipe while waitpid waits for it.
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::string(base::trim(base::utf8_encode(base::utf8_decode(out))));
}

}  // namespace

// Other characters are dropped, not replaced: "Lab/PC #3" becomes "LabPC 3". The limit counts
// characters, not bytes, and applies before the ends are trimmed, so the result may be shorter.
std::string clean_device_name(std::string_view text) {
  std::vector<char32_t> kept;
  for (char32_t c : base::utf8_decode(text)) {
    if (is_unicode_alnum(c) || c == ' ' || c == '-' || c == '.' || c == '_') {
      kept.push_back(c);
      if (kept.size() == kMaxDeviceNameChars) break;
    }
  }
  size_t b = 0, e = kept.size();
  while (b < e && base::is_unicode_space(kept[b])) ++b;
  while (e > b && base::is_unicode_space(kept[e - 1])) --e;
  return base::utf8_encode(std::vector<char32_t>(kept.begin() + b, kept.begin() + e));
}

bool is_address_like(std::string_view text) {
  std::string_view t = base::trim(text);
  if (t.empty()) return false;
  if (is_ip(t)) return true;
  if (auto cut = t.find_first_of(" /:"); cut != std::string_view::npos) {
    std::string_view head = t.substr(0, cut);
    return head.size() <= 15 && is_ipv4(head);
  }
  return t.size() <= 15 && is_ipv4(t);
}

std::optional<std::string> first_usable_name(std::span<const std::optional<std::string>> candidates) {
  for (const auto& c : candidates) {
    if (!c) continue;
    std::string name = clean_device_name(*c);
    if (!name.empty() && !is_address_like(name)) return name;
  }
  return std::nullopt;
}

std::string device_name() {
  // The order is the priority: a usable system host name wins over VN_NAME.
  const std::optional<std::string> cheap[] = {system_host_name(), unicode_env("VN_NAME"), unicode_env("COMPUTERNAME"),
                                              unicode_env("HOSTNAME")};
  if (auto n = first_usable_name(cheap)) return *n;
  // Only when everything else failed: running a program is slow.
  const std::optional<std::string> last[] = {hostname_program()};
  return first_usable_name(last).value_or(std::string());
}

// The result can still be empty when no source gives a usable name.
std::string device_name_or_default(std::string_view text) {
  std::string name = clean_device_name(text);
  if (!name.empty()) return name;
  return clean_device_name(device_name());
}

}  // namespace browser_login
