/*
 * Carries one yes/no question between processes as small JSON files in a shared folder, and
 * supervises the child process that shows it. A request gets a random nonce, and the answer and
 * the cancel marker repeat it, so a leftover from an earlier question is ignored. Reads and writes
 * check the folder's permissions first, and a refused or broken file reads the same as an absent
 * one. The supervisor calls check_prompt_process repeatedly; it polls the child and turns its exit
 * code into the answer file. Functions ending in _at take the folder, and their short forms pass
 * exchange_dir(). The last part looks up login sessions and their users.
 */
#include "host/consent_files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "app/config_dir.hpp"
#include "app/json_strict.hpp"
#include "app/logs.hpp"
#include "base/bytes.hpp"
#include "base/digits.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "host/service_bits.hpp"
#include "security/random.hpp"

namespace confirmsite {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kRequest = "consent-request.json";
constexpr const char* kAnswer = "consent-answer.json";
constexpr const char* kCancel = "consent-cancel.json";
// Applied to the size from fstat and again while reading, because the file can grow between the
// two.
constexpr uint64_t kReadCap = 64 * 1024;

// Indent -1 gives a single line. The replace handler swaps invalid UTF-8 for U+FFFD, where the
// default handler would throw on a name with broken bytes.
std::string dump(const ordered_json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// A folder that others may write to could hold their files: refused, logged once per folder.
bool folder_trusted(const fs::path& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return true;  // missing: reads find nothing, writes fail
  // The mask is 0022: mode 0755 passes, while 0775 leaves 0020 set and is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  // The list lasts as long as the process, so polling the same folder does not repeat the log
  // line. The mutex is needed because several threads can check a folder at once.
  static std::mutex mu;
  static std::vector<std::string> logged;
  std::lock_guard lk(mu);
  if (std::find(logged.begin(), logged.end(), folder.string()) == logged.end()) {
    logged.push_back(folder.string());
    main::capture_log("consent: folder " + folder.string() + " is writable by group or others - consent files refused");
  }
  return false;
}

// The owner of the folder; only it and root can put files there once it passed folder_trusted.
std::optional<uid_t> folder_owner(const fs::path& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

// The file's text when it is a plain file of this user, of root or of the folder's owner
// (the agent's user writes the shared exchange folder); never through a link.
std::optional<std::string> read_trusted(const fs::path& folder, const char* name) {
  if (!folder_trusted(folder)) return std::nullopt;
  const std::optional<uid_t> owner = folder_owner(folder);
  fs::path p = folder / name;
  // O_NOFOLLOW makes the open fail when the name itself is a link. O_NONBLOCK keeps it from
  // hanging on a FIFO put under that name, which the S_ISREG test then rejects.
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  // Type, owner and size come from the open descriptor, so they describe the very file that is
  // read below even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // An empty owner compares unequal to any uid, so a folder that vanished in between adds no
  // accepted user.
  if (st.st_uid != ::geteuid() && st.st_uid != 0 && st.st_uid != owner) return std::nullopt;
  if (uint64_t(st.st_size) > kReadCap) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, size_t(n));
    if (out.size() > kReadCap) return std::nullopt;
  }
  return out;
}

Status write_trusted(const fs::path& folder, const char* name, const std::string& text) {
  if (!folder_trusted(folder)) return base::fail("consent folder is writable by group or others");
  base::WriteOptions opt;
  opt.mode = fs::perms::owner_read | fs::perms::owner_write;
  if (auto st = base::write_file_atomic(folder / name, text, opt); !st) return st;
  // Root's answer in the folder of the agent's user is given to that user, who reads it.
  if (::geteuid() == 0) {
    // The file is 0600, so without this step the folder's owner could not open what root wrote.
    // lchown does not follow a link, and a group of -1 leaves the group as it is.
    if (auto owner = folder_owner(folder); owner && *owner != 0 && ::lchown((folder / name).c_str(), *owner, gid_t(-1)) != 0)
      return base::fail((folder / name).string() + ": " + std::strerror(errno));
  }
  return base::ok();
}

// The result is dropped: a file that is already gone is the wanted state, and other failures are
// not reported either.
void remove_file(const fs::path& p) { ::unlink(p.c_str()); }

// Takes the optional straight from read_trusted, so a missing file, bad JSON and a JSON value that
// is not an object all end as none.
std::optional<json> parse_object(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto j = main::parse_json_strict(*text);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

// The limit counts code points, not bytes, and dropped characters do not use it up. With limit 2
// and drop_quotes, the text a"bc gives "ab": the quote is skipped, and c arrives when n is already
// 2.
std::string keep_chars(std::string_view text, size_t limit, bool drop_quotes) {
  std::string out;
  size_t n = 0;
  for (char32_t c : base::utf8_decode(text)) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (drop_quotes && c == '"')) continue;
    if (n == limit) break;
    base::utf8_append(out, c);
    ++n;
  }
  return out;
}

// This accessor and the next return references to function-local statics, so the setters at the
// end can assign through them. An empty value means the real system is asked.
std::function<std::vector<Session>()>& session_source() {
  static std::function<std::vector<Session>()> f;
  return f;
}
std::optional<uint32_t>& current_override() {
  static std::optional<uint32_t> v;
  return v;
}

// Returns 0 for an unreadable, malformed or unset id alike, so callers cannot tell these apart.
uint32_t audit_session_of(pid_t pid) {
  auto text = base::read_file("/proc/" + std::to_string(pid) + "/sessionid", 64);
  if (!text) return 0;
  std::string_view s = base::trim(*text);
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + uint64_t(c - '0');
    // Tested after each digit, so v never exceeds 42949672959 and the 64-bit sum cannot wrap,
    // however many digits follow.
    if (v > UINT32_MAX) return 0;
  }
  return v == UINT32_MAX ? 0 : uint32_t(v);  // "unset" is all ones
}

std::vector<Session> utmp_sessions() {
  std::vector<Session> out;
  static std::mutex mu;  // the utmp cursor is process-wide
  std::lock_guard lk(mu);
  setutxent();
  // getutxent may reuse its buffer on the next call, so the fields are copied into a Session
  // within each round.
  while (const utmpx* e = getutxent()) {
    if (e->ut_type != USER_PROCESS) continue;
    Session s;
    // ut_user has no terminating zero when the name fills the whole field, hence the bounded
    // length.
    s.user = std::string(e->ut_user, strnlen(e->ut_user, sizeof e->ut_user));
    // Unix seconds to Windows file-time units (100 ns since 1601).
    s.connect_time = (int64_t(e->ut_tv.tv_sec) + 11644473600LL) * 10000000LL;
    s.id = audit_session_of(e->ut_pid);
    // Signal 0 sends nothing and just tests whether the process exists; EPERM means it exists but
    // belongs to another user. The pid must be above 0, because kill takes 0 and negative values
    // as process groups.
    s.active = e->ut_pid > 0 && (::kill(e->ut_pid, 0) == 0 || errno == EPERM);
    out.push_back(std::move(s));
  }
  endutxent();
  return out;
}

constexpr const char* kExchangeFolder = "consent";

// fs::equivalent compares the folders on disk, so a link and its target count as the same. It
// fails when a folder is missing; then the normalized paths decide, where /a/b/../c equals /a/c.
bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  return a.lexically_normal() == b.lexically_normal();
}

}  // namespace

fs::path exchange_dir() {
  fs::path config = app_settings::config_dir();
  auto machine = app_settings::machine_config_dir();
  if (machine && same_folder(config, *machine)) return exchange_dir_in(config);
  return config;
}

Status prepare_exchange_dir(uid_t uid, gid_t gid) {
  if (exchange_dir() == app_settings::config_dir()) return base::ok();  // a folder of one user
  return prepare_exchange_dir_in(app_settings::config_dir(), uid, gid);
}

fs::path exchange_dir_in(const fs::path& machine_folder) { return machine_folder / kExchangeFolder; }

// The order matters: clear a non-folder out of the way, create, open, then inspect and change
// through the descriptor alone. Running it again on a finished folder changes nothing.
Status prepare_exchange_dir_in(const fs::path& machine_folder, uid_t uid, gid_t gid) {
  const fs::path dir = exchange_dir_in(machine_folder);
  auto failed = [&](const char* what) {
    return base::fail(dir.string() + ": " + what + ": " + std::strerror(errno));
  };
  struct stat st{};
  // lstat looks at the name itself, so a link to a folder is also removed here instead of being
  // followed.
  if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (::unlink(dir.c_str()) != 0) return failed("unlink");
  }
  // EEXIST is the normal case on later runs. The mode given here is reduced by the umask, which is
  // why it is checked again below.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return failed("mkdir");
  // If the name is swapped for a link after the checks above, this open fails, and the later
  // fchown and fchmod cannot reach another target.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failed("open");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) return failed("stat");
  // A folder just created by another uid also comes through here and simply has nothing to remove.
  // The cleanup runs before the handover, so the new owner does not receive the old files.
  if (st.st_uid != uid) {
    // The previous user's question is not the new agent's; its files would be refused anyway.
    for (const char* name : {kRequest, kAnswer, kCancel}) {
      (void)::unlinkat(fd, name, 0);
      (void)::unlinkat(fd, (std::string(name) + ".tmp").c_str(), 0);
    }
  }
  if ((st.st_uid != uid || st.st_gid != gid) && ::fchown(fd, uid, gid) != 0) return failed("chown");
  // The mask includes the set-id and sticky bits, so 01755 is reset as well. A group-writable mode
  // left in place would make folder_trusted refuse the folder.
  if ((st.st_mode & 07777) != 0755 && ::fchmod(fd, 0755) != 0) return failed("chmod");
  return base::ok();
}

// ordered_json keeps insertion order, where plain json would sort the keys, so moving an
// assignment changes the text.
std::string Request::serialize() const {
  ordered_json j;
  j["nonce"] = nonce;
  j["from"] = from;
  j["code"] = code;
  j["at"] = at;
  j["skip_session"] = skip_session;
  ordered_json w;
  w["name"] = who.name;
  w["email"] = who.email;
  w["org_name"] = who.org_name;
  w["org"] = who.org;
  w["verified"] = who.verified;
  j["who"] = std::move(w);
  j["auto_allow"] = auto_allow;
  j["local"] = local;
  return dump(j);
}

// nonce, from, code, at and skip_session must be present with the right type. who, auto_allow and
// local may be absent and then keep their defaults, but a wrong type there still rejects the whole
// request.
std::optional<Request> Request::parse(std::string_view text) {
  auto j = parse_object(std::string(text));
  if (!j) return std::nullopt;
  Request r;
  auto text_of = [&](const char* key, std::string& out) {
    auto it = j->find(key);
    if (it == j->end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text_of("nonce", r.nonce) || !text_of("from", r.from) || !text_of("code", r.code)) return std::nullopt;
  auto at = j->find("at");
  // Accepts non-negative integers alone: -1 and 1.5 both fail, so the conversion to uint64_t loses
  // nothing.
  if (at == j->end() || !at->is_number_unsigned()) return std::nullopt;
  r.at = at->get<uint64_t>();
  auto skip = j->find("skip_session");
  if (skip == j->end() || !skip->is_number_unsigned() || skip->get<uint64_t>() > UINT32_MAX) return std::nullopt;
  r.skip_session = uint32_t(skip->get<uint64_t>());
  if (auto w = j->find("who"); w != j->end()) {
    // deserialize works on text, so the nested value is written out again and its validation is
    // left to ViewerIdentity.
    auto id = account::ViewerIdentity::deserialize(w->dump());
    if (!id) return std::nullopt;
    r.who = std::move(*id);
  }
  // Pairs each key with the field it fills. A value of 1 is rejected, not read as true.
  for (auto [key, flag] : {std::pair{"auto_allow", &r.auto_allow}, {"local", &r.local}}) {
    if (auto it = j->find(key); it != j->end()) {
      if (!it->is_boolean()) return std::nullopt;
      *flag = it->get<bool>();
    }
  }
  return r;
}

// auto_allow and local stay false here; a caller that wants them sets them before writing the
// request.
Request new_request(const account::ViewerIdentity& identity, std::string_view code) {
  Request r;
  r.who = account::ViewerIdentity::cleaned(identity);
  // 16 bytes become 32 hex digits. This value ties the answer and the cancel marker to this one
  // question.
  r.nonce = base::hex_encode(crypto::random_bytes(16));
  r.from = keep_chars(account::ViewerIdentity::describe(r.who), 200, true);
  r.code = base::digits_of(code, 8);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned time.
  r.at = secs.count() < 0 ? 0 : uint64_t(secs.count());
  r.skip_session = current_session_id();
  return r;
}

// The folder is checked before anything is deleted. The old answer and marker go before the new
// request appears; removing them afterwards could delete a quick reply to the new question.
Status write_request_at(const fs::path& folder, const Request& r) {
  if (!folder_trusted(folder)) return base::fail("consent folder is writable by group or others");
  remove_file(folder / kAnswer);
  remove_file(folder / kCancel);
  return write_trusted(folder, kRequest, r.serialize());
}
Status write_request(const Request& r) { return write_request_at(exchange_dir(), r); }

std::optional<Request> read_request_at(const fs::path& folder) {
  auto text = read_trusted(folder, kRequest);
  if (!text) return std::nullopt;
  return Request::parse(*text);
}
std::optional<Request> read_request() { return read_request_at(exchange_dir()); }

// None means "no usable answer yet" and is distinct from false, which is a real refusal. The nonce
// must match exactly, so an answer to an earlier question counts as none.
std::optional<bool> read_answer_at(const fs::path& folder, std::string_view nonce) {
  if (nonce.empty()) return std::nullopt;
  auto j = parse_object(read_trusted(folder, kAnswer));
  if (!j) return std::nullopt;
  auto n = j->find("nonce");
  auto a = j->find("accept");
  if (n == j->end() || !n->is_string() || a == j->end() || !a->is_boolean()) return std::nullopt;
  if (n->get<std::string>() != nonce) return std::nullopt;
  return a->get<bool>();
}
std::optional<bool> read_answer(std::string_view nonce) { return read_answer_at(exchange_dir(), nonce); }

Status write_answer_at(const fs::path& folder, std::string_view nonce, bool accept) {
  ordered_json j;
  j["nonce"] = std::string(nonce);
  j["accept"] = accept;
  return write_trusted(folder, kAnswer, dump(j));
}

// A marker that cannot be read or parsed counts as not cancelled.
bool is_cancelled_at(const fs::path& folder, std::string_view nonce) {
  if (nonce.empty()) return false;
  auto j = parse_object(read_trusted(folder, kCancel));
  if (!j) return false;
  auto n = j->find("nonce");
  return n != j->end() && n->is_string() && n->get<std::string>() == nonce;
}
bool is_cancelled(std::string_view nonce) { return is_cancelled_at(exchange_dir(), nonce); }

Status write_cancel_at(const fs::path& folder, std::string_view nonce) {
  ordered_json j;
  j["nonce"] = std::string(nonce);
  return write_trusted(folder, kCancel, dump(j));
}

// An unreadable request is removed too; only a readable one with another nonce stops the removal.
// The cancel marker is left in place, so a prompt that is still open can find it.
void withdraw_request_at(const fs::path& folder, std::string_view nonce) {
  if (auto r = read_request_at(folder); r && r->nonce != nonce) return;
  remove_file(folder / kRequest);
  remove_file(folder / kAnswer);
}
void withdraw_request(std::string_view nonce) { withdraw_request_at(exchange_dir(), nonce); }

// The source is left with pid -1, so its destructor does not reap the child that now belongs to
// the new object.
PromptProcess::PromptProcess(PromptProcess&& o) noexcept
    : nonce(std::move(o.nonce)), cancel_seen(o.cancel_seen), pid(std::exchange(o.pid, -1)), exit_code(o.exit_code) {}

PromptProcess::~PromptProcess() {
  // An ended child is reaped so that it leaves no zombie; a running one is left alone.
  if (pid > 0 && !exit_code) {
    int st = 0;
    (void)::waitpid(pid, &st, WNOHANG);
  }
}

namespace {

// The exit code once the process has ended; none while it runs. A failed query counts as 0.
std::optional<int> poll_exit(PromptProcess& p) {
  // A child can be reaped just once. Without the stored code a second waitpid would fail, and an
  // exit code of 6 would turn into 0.
  if (p.exit_code) return p.exit_code;
  if (p.pid <= 0) return p.exit_code = 0;
  int st = 0;
  pid_t r = ::waitpid(p.pid, &st, WNOHANG);
  if (r == 0) return std::nullopt;
  if (r < 0) return p.exit_code = 0;
  // A child killed by signal 9 yields 137, which is neither of the two answer codes, so a crash
  // never counts as a decision.
  return p.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Kills and reaps the child. Setting exit_code afterwards keeps later calls from signalling a pid
// the system may have given to another process.
void terminate(PromptProcess& p) {
  if (p.pid > 0 && !p.exit_code) {
    ::kill(p.pid, SIGKILL);
    int st = 0;
    // The wait blocks, which is short because SIGKILL cannot be caught; a signal to the caller
    // just restarts it.
    while (::waitpid(p.pid, &st, 0) < 0 && errno == EINTR) {
    }
    p.exit_code = 0;
  }
}

}  // namespace

// A running child is kept while its question is current and unanswered. Otherwise a cancelled one
// gets time to close by itself, and any other is killed at once. An ended child is dropped after
// its decision, if it has one, has been written.
bool check_prompt_process_at(const fs::path& folder, std::string_view current_nonce, bool answered,
                             PromptProcess& p, base::Clock& clock) {
  std::optional<int> code = poll_exit(p);
  if (!code) {
    if (p.nonce == current_nonce && !answered) return true;
    if (is_cancelled_at(folder, p.nonce)) {
      auto now = clock.now();
      if (!p.cancel_seen) p.cancel_seen = now;
      // The time runs from the first step that saw the marker, not from when it was written. Seen
      // at 10.0 s, a child still running is kept at 16.9 s and killed at 17.0 s.
      if (now - *p.cancel_seen < std::chrono::milliseconds(7000)) return true;
    }
    terminate(p);
    return false;
  }
  if (p.nonce == current_nonce && (*code == 6 || *code == 7)) {
    auto r = read_request_at(folder);
    // Both files are read again at this point: a withdrawn or replaced request gets no answer, and
    // an answer that is already there is not overwritten.
    if (r && r->nonce == p.nonce && !read_answer_at(folder, p.nonce)) {
      bool yes = *code == 6;
      if (auto st = write_answer_at(folder, p.nonce, yes); !st) {
        // Kept: the next step tries again, so a "no" cannot turn into an automatic yes.
        main::capture_log("consent: answer not written, retrying: " + st.error().text());
        // The stored exit code makes the next step reach this branch again although the child is
        // gone.
        return true;
      }
      service::log(std::string("consent: answered in another session: ") + (yes ? "yes" : "no"));
    }
  }
  return false;
}

bool check_prompt_process(std::string_view current_nonce, bool answered, PromptProcess& p, base::Clock& clock) {
  return check_prompt_process_at(exchange_dir(), current_nonce, answered, p, clock);
}

void set_session_source(std::function<std::vector<Session>()> source) { session_source() = std::move(source); }
void set_current_session(std::optional<uint32_t> id) { current_override() = id; }

// The override is an optional, so an override of 0 is honoured too and does not fall through to
// the real id.
uint32_t current_session_id() {
  if (current_override()) return *current_override();
  return audit_session_of(::getpid());
}

std::vector<Session> user_sessions() {
  if (session_source()) return session_source()();
  return utmp_sessions();
}

// The first session with this id and a non-empty user name wins; the result is empty when there is
// none.
std::string session_user_name(uint32_t session_id) {
  for (const Session& s : user_sessions()) {
    if (s.id == session_id && !s.user.empty()) return s.user;
  }
  return {};
}

std::string short_user_name(std::string_view text) {
  std::string_view s = base::trim(text);
  if (size_t b = s.rfind('\\'); b != std::string_view::npos) s.remove_prefix(b + 1);
  if (size_t at = s.find('@'); at != std::string_view::npos) s = s.substr(0, at);
  return std::string(s);
}

}  // namespace confirmsite
