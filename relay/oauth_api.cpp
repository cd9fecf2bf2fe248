/*
 * Signs a client app's user in through the browser and gives the app a bearer token, as an OAuth
 * authorization code flow with PKCE. A GET of the start path shows a form carrying the checked
 * parameters; its POST repeats them, has the password checked off the loop and redirects to the
 * app's loopback address with a one-use code. At the token path the app trades that code and its
 * verifier for a token, which is stored as a hash. Codes wait in memory between the two steps,
 * guarded by a mutex along with the failure and in-flight counts. The last functions set account
 * passwords from the command line.
 */
#include "relay/oauth_api.hpp"

#include <argon2.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "net/http_api.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "relay/org_api.hpp"
#include "relay/org_db.hpp"
#include "relay/store.hpp"
#include "security/digest.hpp"
#include "security/random.hpp"

namespace relay {

namespace {

using nlohmann::json;
using orgdb::Q;

// The one client ID accepted, both at the start and when a code is redeemed.
constexpr std::string_view kClient = "ondara-desktop";
constexpr std::size_t kMaxFormBody = 8 * 1024, kMaxTokenBody = 8 * 1024;
// Bounds the codes waiting in memory to be redeemed; expired ones are dropped before the count is
// compared.
constexpr std::size_t kMaxTracked = 10'000;
// Argon2id: 2 passes over 19 MiB, one lane.
constexpr uint32_t kArgonT = 2, kArgonM = 19 * 1024, kArgonP = 1;

// A query or form body: every key once, every escape whole, UTF-8 throughout.
std::optional<std::map<std::string, std::string>> parse_pairs(std::string_view s) {
  std::map<std::string, std::string> out;
  while (!s.empty()) {
    size_t amp = s.find('&');
    std::string_view piece = s.substr(0, amp);
    // Empty pieces are skipped and a key without '=' gets an empty value: "a=1&&b" gives a = "1"
    // and b = "".
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      auto k = percent_decode(piece.substr(0, eq));
      auto v = percent_decode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
      if (!k || !v || !base::is_valid_utf8(*k) || !base::is_valid_utf8(*v)) return std::nullopt;
      // A repeated key fails the whole body, so there is no question which of two values was
      // checked.
      if (!out.emplace(std::move(*k), std::move(*v)).second) return std::nullopt;
    }
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp + 1);
  }
  return out;
}

// An empty text passes, so callers test the length as well.
bool b64url_chars(std::string_view s) {
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

bool loopback_redirect(std::string_view r) {
  constexpr std::string_view head = "http://127.0.0.1:", tail = "/callback";
  if (!r.starts_with(head) || !r.ends_with(tail) || r.size() <= head.size() + tail.size()) return false;
  std::string_view port = r.substr(head.size(), r.size() - head.size() - tail.size());
  // Five digits at most keep the sum below 100,000, far from overflow. The size test above ensures
  // that there is a first character to look at.
  if (port.size() > 5 || port.front() == '0') return false;
  unsigned v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
  }
  return v >= 1 && v <= 65535;
}

// The range leaves out the space as well as control characters and anything beyond ASCII.
bool printable_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

// The parameters of one sign-in, as /vn/oauth/start receives them and the form repeats them.
struct Start {
  // Filled by read_start, so these values have passed its checks. An empty device means none was
  // named.
  std::string redirect, challenge, state, device;
  bool en = false;
};

// Runs on the first request and again on the posted form, since hidden fields come back from the
// browser and may have changed. Keys it does not know, such as email and decision, are ignored.
std::optional<Start> read_start(const std::map<std::string, std::string>& p) {
  auto get = [&](const char* k) -> const std::string* {
    auto it = p.find(k);
    return it == p.end() ? nullptr : &it->second;
  };
  const std::string *client = get("client_id"), *type = get("response_type"), *redirect = get("redirect_uri"),
                    *challenge = get("code_challenge"), *method = get("code_challenge_method"), *state = get("state");
  if (!client || *client != kClient || !type || *type != "code") return std::nullopt;
  if (!redirect || !loopback_redirect(*redirect)) return std::nullopt;
  // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits a character, base64url without padding
  // needs 43.
  if (!challenge || challenge->size() != 43 || !b64url_chars(*challenge)) return std::nullopt;
  // A missing method counts as S256; any other, "plain" included, is refused.
  if (method && *method != "S256") return std::nullopt;
  if (!state || state->empty() || state->size() > 128 || !printable_ascii(*state)) return std::nullopt;
  Start s{*redirect, *challenge, *state, "", false};
  if (const std::string* d = get("device")) {
    if (orgdb::chars(*d) > 40) return std::nullopt;
    // Only control characters are refused. Bytes above 0x7f pass, so names with umlauts work.
    for (unsigned char c : *d)
      if (c < 0x20 || c == 0x7f) return std::nullopt;
    s.device = *d;
  }
  // Anything but "en", or no value, means German.
  if (const std::string* l = get("lang")) s.en = *l == "en";
  return s;
}

ApiResponse page(unsigned status, std::string body, std::string_view form_target = {}) {
  ApiResponse r{status, std::move(body), "text/html; charset=utf-8"};
  // The browser must follow the form's redirect to the loopback listener, which
  // 'self' alone would not let it do.
  std::string form_action = "'self'";
  if (!form_target.empty()) form_action += " " + std::string(form_target);
  // The policy blocks scripts and outside resources; inline styles are let in because the form has
  // a style block. Other sites cannot frame the page, and no-store keeps the sign-in parameters
  // out of caches.
  r.headers = {{"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; form-action " + form_action +
                                               "; frame-ancestors 'none'"},
               {"Cache-Control", "no-store"}};
  return r;
}

// Answers on the spot instead of redirecting, so nothing is sent to an address that has not passed
// loopback_redirect.
ApiResponse error_page(std::string_view why) {
  return page(400, "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Fehler</title></head><body><p>" +
                       html_escape(why) + "</p></body></html>");
}

std::string origin_of(std::string_view redirect) { return std::string(redirect.substr(0, redirect.rfind('/'))); }

// Shows the form, with a notice when an earlier try failed. Whatever came from the request passes
// through html_escape before it enters the markup.
ApiResponse sign_in_page(const Start& s, std::string_view notice) {
  const bool en = s.en;
  auto hidden = [](const char* k, std::string_view v) {
    return "<input type=\"hidden\" name=\"" + std::string(k) + "\" value=\"" + html_escape(v) + "\">";
  };
  std::string b =
      "<!DOCTYPE html><html lang=\"" + std::string(en ? "en" : "de") +
      "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width\"><title>" +
      (en ? "Sign in" : "Anmelden") +
      "</title><style>body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
      "background:#0b1020;color:#e8ecf5;font:16px system-ui,sans-serif}form{max-width:360px;padding:28px;"
      "border-radius:16px;background:#141c30}input{display:block;width:100%;margin:6px 0 14px;padding:8px;"
      "box-sizing:border-box}p.n{color:#ff8a8a}button{padding:8px 16px;margin-right:8px}</style></head><body>"
      "<form method=\"post\" action=\"/vn/oauth/start\"><h1>" +
      (en ? "Sign in to Brenvik Remote" : "Bei Brenvik Remote anmelden") + "</h1>";
  if (!s.device.empty()) b += "<p>" + std::string(en ? "Device: " : "Gerät: ") + html_escape(s.device) + "</p>";
  if (!notice.empty()) b += "<p class=\"n\" id=\"notice\">" + html_escape(notice) + "</p>";
  // The server remembers nothing between showing the form and receiving it, so the form itself
  // carries the parameters. Client, type and method are written as constants, as read_start lets
  // no other values through.
  b += hidden("client_id", kClient) + hidden("response_type", "code") + hidden("redirect_uri", s.redirect) +
       hidden("code_challenge", s.challenge) + hidden("code_challenge_method", "S256") + hidden("state", s.state) +
       hidden("device", s.device) + hidden("lang", en ? "en" : "de");
  b += "<label>" + std::string(en ? "E-mail" : "E-Mail") +
       "<input id=\"email\" name=\"email\" type=\"email\" autocomplete=\"username\" maxlength=\"120\"></label>"
       "<label>" +
       std::string(en ? "Password" : "Passwort") +
       "<input id=\"password\" name=\"password\" type=\"password\" autocomplete=\"current-password\" "
       "maxlength=\"256\"></label>"
       "<button id=\"allow\" name=\"decision\" value=\"allow\" type=\"submit\">" +
       (en ? "Allow" : "Erlauben") + "</button><button id=\"deny\" name=\"decision\" value=\"deny\" type=\"submit\">" +
       (en ? "Decline" : "Ablehnen") + "</button></form></body></html>";
  return page(200, std::move(b), origin_of(s.redirect));
}

// 303 makes the browser follow with a GET, so the form body with the password is not sent on to
// the app's listener. The caller encodes the query.
ApiResponse redirect_to(const Start& s, std::string_view query) {
  ApiResponse r{303, "", "text/plain"};
  r.headers = {{"Location", s.redirect + "?" + std::string(query)}, {"Cache-Control", "no-store"}};
  return r;
}

// With the replace handler, invalid UTF-8 in a value is substituted, where the default would
// throw.
ApiResponse json_reply(unsigned status, const json& j) {
  ApiResponse r{status, j.dump(-1, ' ', false, json::error_handler_t::replace)};
  r.headers = {{"Cache-Control", "no-store"}};
  return r;
}

// The form a PKCE S256 challenge takes, so the result compares directly with the one from the
// start.
std::string b64url_sha256(std::string_view s) { return base::base64url_encode(crypto::sha256({base::as_bytes(s)})); }

// A fixed hash that unknown accounts are checked against, so they take as long as known ones.
const std::string& dummy_hash() {
  // Built on first use; initialization of a local static is thread-safe, so several workers may
  // ask at once. The costs match those of set_account_password, because the time of a check
  // depends on them.
  static const std::string h = [] {
    char out[256];
    auto salt = crypto::random_bytes(16);
    std::string pw = "no account";
    argon2id_hash_encoded(kArgonT, kArgonM, kArgonP, pw.data(), pw.size(), salt.data(), salt.size(), 32, out,
                          sizeof out);
    return std::string(out);
  }();
  return h;
}

// Runs at every open and before a password is set, so each step has to do nothing when its work is
// already done.
Status ensure_tables(sqlite3* db) {
  if (auto st = ensure_org_tables(db); !st) return st;
  if (!orgdb::exec(db, "CREATE TABLE IF NOT EXISTS account_passwords(handle TEXT PRIMARY KEY, hash TEXT NOT NULL);"
                       "CREATE TABLE IF NOT EXISTS tokens(token_hash TEXT PRIMARY KEY, user TEXT NOT NULL);"))
    return base::fail(std::string("oauth tables: ") + sqlite3_errmsg(db));
  // The CREATE above leaves an existing table as it is, and adding a column twice is an error, so
  // the columns are looked up first. A new table gets its device column here too.
  bool has_device = false;
  Q cols(db, "PRAGMA table_info(tokens)");
  while (cols.row())
    if (cols.text(1) == "device") has_device = true;
  if (!has_device && !orgdb::exec(db, "ALTER TABLE tokens ADD COLUMN device TEXT NOT NULL DEFAULT ''"))
    return base::fail(std::string("tokens table: ") + sqlite3_errmsg(db));
  return base::ok();
}

}  // namespace

bool is_oauth_api_path(std::string_view path) { return path == "/vn/oauth/start" || path == "/vn/oauth/token"; }

Result<std::unique_ptr<OauthApi>> OauthApi::open(const std::filesystem::path& db_file, std::shared_ptr<base::Clock> clock,
                                                 OauthLimits limits, HashWorkers workers) {
  auto db = orgdb::open_db(db_file, "oauth store");
  if (!db) return std::unexpected(db.error());
  if (auto st = ensure_tables(*db); !st) {
    sqlite3_close(*db);
    return std::unexpected(st.error());
  }
  return std::unique_ptr<OauthApi>(new OauthApi(*db, std::move(clock), limits, std::move(workers)));
}

OauthApi::~OauthApi() { sqlite3_close(db_); }

// Any path other than the token path is treated as the start path, so is_oauth_api_path has to
// pick the requests beforehand.
void OauthApi::handle(const ApiRequest& req, std::function<void(ApiResponse)> done) {
  std::string_view target = req.target;
  std::string_view path = target.substr(0, target.find('?'));
  if (path == "/vn/oauth/token") {
    if (req.method != "POST") return done(json_reply(405, {{"error", "method not allowed"}}));
    return done(token(req));
  }
  if (req.method == "GET") return done(start_page(req));
  if (req.method != "POST") return done(error_page("Methode nicht erlaubt."));
  // A returned page is sent here; none means that the password check has been handed on and will
  // call done itself.
  if (auto r = form_post(req, done)) done(std::move(*r));
}

ApiResponse OauthApi::start_page(const ApiRequest& req) {
  std::string_view target = req.target;
  size_t q = target.find('?');
  auto params = parse_pairs(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
  auto start = params ? read_start(*params) : std::nullopt;
  if (!start) return error_page("Ungültige Anmeldeanfrage.");
  return sign_in_page(*start, "");
}

// The cheap tests come first and the Argon2id run last, as that takes 19 MiB and noticeable time.
// Each early return happens before the address's in-flight count is raised, so it has nothing to
// give back.
std::optional<ApiResponse> OauthApi::form_post(const ApiRequest& req, const std::function<void(ApiResponse)>& done) {
  if (req.body.size() > kMaxFormBody) return error_page("Anfrage zu groß.");
  auto params = parse_pairs(req.body);
  auto start = params ? read_start(*params) : std::nullopt;
  if (!start) return error_page("Ungültige Anmeldeanfrage.");
  const auto& p = *params;
  auto decision = p.find("decision");
  // Declining needs no e-mail or password. The app still gets its state back, to match the answer
  // to its request.
  if (decision != p.end() && decision->second == "deny")
    return redirect_to(*start, "error=access_denied&state=" + account::query_encode(start->state));
  if (decision == p.end() || decision->second != "allow") return error_page("Ungültige Anmeldeanfrage.");

  std::string email, password;
  // Blanks around the e-mail are dropped, but the password is taken exactly as typed.
  if (auto e = p.find("email"); e != p.end()) email = std::string(base::trim(e->second));
  if (auto w = p.find("password"); w != p.end()) password = w->second;
  const bool en = start->en;
  if (email.empty() || orgdb::chars(email) > 120 || password.empty() || password.size() > 256)
    return sign_in_page(*start, en ? "Please enter your e-mail and password." : "Bitte E-Mail und Passwort eingeben.");
  // Failures count per address only: a count per account would let anyone who knows an
  // e-mail address lock its owner out. The workers' queue bounds all addresses together.
  std::string address_key = "r:" + req.remote;

  // Held over the failure count, the in-flight count and the account lookup, and released before
  // the check is handed on.
  std::unique_lock lock(mutex_);
  auto turned_away = [&](std::chrono::seconds wait, std::string_view notice) {
    ApiResponse r = sign_in_page(*start, notice);
    r.status = 429;
    // At least 1, so that a wait of zero does not invite an immediate retry.
    r.headers.emplace_back("Retry-After", std::to_string(std::max<int64_t>(wait.count(), 1)));
    return r;
  };
  if (auto wait = lock_.locked_for(address_key); wait.count() > 0)
    return turned_away(wait, en ? "Too many failed attempts - please try again in 15 minutes."
                                : "Zu viele Fehlversuche - bitte in 15 Minuten erneut versuchen.");
  const std::string_view busy = en ? "Too many sign-ins at once - please try again in a moment."
                                   : "Zu viele Anmeldungen gleichzeitig - bitte gleich noch einmal.";
  // A new address starts at 0. With a limit of 2, a third check from the same address is turned
  // away while the first two are running.
  auto& flying = in_flight_[address_key];
  if (flying >= limits_.in_flight_per_address) return turned_away(limits_.busy_retry, busy);
  ++flying;
  std::string handle, hash;  // none: checked against the dummy
  {
    // The join finds no row for an account without a password, which is then treated like an
    // unknown one. NOCASE folds ASCII letters only.
    Q q(db_, "SELECT a.handle, p.hash FROM accounts a JOIN account_passwords p ON p.handle=a.handle "
             "WHERE a.email=? COLLATE NOCASE");
    q.bind(1, email);
    if (q.row()) handle = q.text(0), hash = q.text(1);
  }
  // Has to run exactly once for each raised count and with the mutex held: in decide after a
  // check, or at the end of this function when the check was not taken. The key is copied because
  // the request may be gone by then.
  auto release = [this, address_key] {
    if (auto it = in_flight_.find(address_key); it != in_flight_.end() && --it->second == 0) in_flight_.erase(it);
  };
  // Back on the loop once the hash is checked.
  auto decide = [this, start = *start, handle, address_key, release, done](bool right) {
    std::lock_guard lock(mutex_);
    release();
    const bool en = start.en;
    // The empty handle is tested too: for an unknown account, typing the dummy's own password
    // would otherwise count as right. Both cases get the same notice, which does not reveal
    // whether the account exists.
    if (!right || handle.empty()) {
      lock_.note_failure(address_key);
      return done(sign_in_page(start, en ? "E-mail or password is wrong." : "E-Mail oder Passwort ist falsch."));
    }
    auto now = clock_->now();
    // Codes never redeemed are cleared only here, at the next successful sign-in.
    for (auto it = grants_.begin(); it != grants_.end();) it = it->second.expires <= now ? grants_.erase(it) : std::next(it);
    if (grants_.size() >= kMaxTracked) return done(error_page("Zu viele offene Anmeldungen - bitte gleich noch einmal."));
    std::string code = base::base64url_encode(crypto::random_bytes(32));
    // Ties the code to this account, challenge, redirect address and lifetime, all of which count
    // again when it is redeemed.
    grants_[code] = Grant{handle, start.challenge, start.redirect, start.device, now + limits_.code_life};
    done(redirect_to(start, "code=" + account::query_encode(code) + "&state=" + account::query_encode(start.state)));
  };
  // Works on its own copies alone and so needs no lock while it hashes.
  std::function<bool()> verify = [hash = std::move(hash), password = std::move(password)] {
    const std::string& h = hash.empty() ? dummy_hash() : hash;
    return argon2id_verify(h.c_str(), password.data(), password.size()) == ARGON2_OK;
  };
  ApiResponse busy_page = turned_away(limits_.busy_retry, busy);
  // Run inline (without workers) the decision takes the lock itself.
  lock.unlock();
  // The workers' queue is the bound for all addresses together.
  if (run_off_loop<bool>(workers_, std::move(verify), std::move(decide))) return std::nullopt;
  // The check was not taken, so decide will not give the count back; it is done here under a fresh
  // lock.
  std::lock_guard again(mutex_);
  release();
  return busy_page;
}

ApiResponse OauthApi::token(const ApiRequest& req) {
  if (req.body.size() > kMaxTokenBody || !base::is_valid_utf8(req.body))
    return json_reply(400, {{"error", "invalid_request"}});
  // Parsing without exceptions turns malformed text into a discarded value, which is not an object
  // and fails the next test.
  json j = json::parse(req.body, nullptr, false);
  if (!j.is_object()) return json_reply(400, {{"error", "invalid_request"}});
  // A value of another type counts as missing.
  auto text = [&](const char* k) -> std::optional<std::string> {
    auto it = j.find(k);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto grant_type = text("grant_type"), code = text("code"), verifier = text("code_verifier"),
       redirect = text("redirect_uri"), client = text("client_id");
  if (!grant_type || *grant_type != "authorization_code" || !code || !verifier || !redirect || !client)
    return json_reply(400, {{"error", "invalid_request"}});

  // The grant is moved out and erased under one lock, so of two requests with the same code only
  // one can get it. The checks that follow use this copy.
  Grant g;
  {
    std::lock_guard lock(mutex_);
    auto it = grants_.find(*code);
    if (it == grants_.end()) return json_reply(400, {{"error", "invalid_grant"}});
    // One try per code, whatever it brings.
    g = std::move(it->second);
    // Erasing comes before the verifier is looked at, so a wrong guess uses the code up.
    grants_.erase(it);
  }
  // The verifier must hash to the challenge sent at the start, so a code picked up by another
  // program yields no token without it. PKCE sets the length at 43 to 128.
  bool verifier_ok = verifier->size() >= 43 && verifier->size() <= 128 && b64url_chars(*verifier) &&
                     crypto::equal_ct(base::as_bytes(b64url_sha256(*verifier)), base::as_bytes(g.challenge));
  // Expiry, client, address and verifier failures share one answer, which does not tell which of
  // them it was.
  if (clock_->now() >= g.expires || *client != kClient || *redirect != g.redirect || !verifier_ok)
    return json_reply(400, {{"error", "invalid_grant"}});

  std::string name, email;
  {
    // The account may have gone since the code was issued, in which case no token is made.
    Q q(db_, "SELECT name, email FROM accounts WHERE handle=?");
    q.bind(1, g.handle);
    if (!q.row()) return json_reply(400, {{"error", "invalid_grant"}});
    name = q.text(0), email = q.text(1);
  }
  // The plain token exists only in this reply; the table gets its hash, from which the token
  // cannot be read back.
  std::string token = random_hex(32);
  if (!Q(db_, "INSERT OR REPLACE INTO tokens(token_hash,user,device) VALUES(?,?,?)")
           .bind(1, sha256_hex(token))
           .bind(2, g.handle)
           .bind(3, g.device)
           .run())
    return json_reply(500, {{"error", "server_error"}});
  return json_reply(200, {{"access_token", token},
                          {"token_type", "Bearer"},
                          {"username", name},
                          {"user", {{"email", email}, {"name", name}}}});
}

Status set_account_password(const std::filesystem::path& data_dir, std::string_view email, std::string_view password) {
  // Counts bytes, not characters: four umlauts make 8 in UTF-8. The upper limit equals the one at
  // sign-in, so a password set here can also be typed there.
  if (password.size() < 8 || password.size() > 256) return base::fail("the password wants 8 to 256 bytes");
  auto db = orgdb::open_db(data_dir / "relay.db", "relay.db");
  if (!db) return std::unexpected(db.error());
  // Closes the connection on each return below.
  struct Close {
    sqlite3* db;
    ~Close() { sqlite3_close(db); }
  } close{*db};
  if (auto st = ensure_tables(*db); !st) return st;
  std::string handle;
  {
    Q q(*db, "SELECT handle FROM accounts WHERE email=? COLLATE NOCASE");
    q.bind(1, base::trim(email));
    if (!q.row()) return base::fail("no account with the e-mail " + std::string(email));
    handle = q.text(0);
  }
  char out[256];
  auto salt = crypto::random_bytes(16);
  if (argon2id_hash_encoded(kArgonT, kArgonM, kArgonP, password.data(), password.size(), salt.data(), salt.size(), 32,
                            out, sizeof out) != ARGON2_OK)
    return base::fail("argon2id failed");
  // Replaces an earlier password of the same account, as the handle is the primary key.
  if (!Q(*db, "INSERT INTO account_passwords(handle,hash) VALUES(?,?) ON CONFLICT(handle) DO UPDATE SET hash=excluded.hash")
           .bind(1, handle)
           .bind(2, std::string_view(out))
           .run())
    return base::fail(std::string("relay.db: ") + sqlite3_errmsg(*db));
  return base::ok();
}

// The first word that is neither --data nor its value decides. "admin --data password list" is not
// a password command, because there "password" is the directory.
bool is_password_command(int argc, char** argv) {
  if (argc < 3 || std::string_view(argv[1]) != "admin") return false;
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--data") {
      ++i;
      continue;
    }
    return a == "password";
  }
  return false;
}

// Returns 0 on success, 1 when the password could not be set and 2 for wrong usage.
int run_password_command(int argc, char** argv) {
  std::string data, email;
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--data" && i + 1 < argc) {
      data = argv[++i];
    } else if (a == "password") {
      // The word may stand anywhere among the arguments. The first other plain word is the e-mail;
      // a second one, an unknown option or a --data without a value leads to the usage text.
      continue;
    } else if (email.empty() && !a.starts_with("--")) {
      email = a;
    } else {
      std::fprintf(stderr, "usage: od-relay admin --data DIR password EMAIL  (the password on standard input)\n");
      return 2;
    }
  }
  if (data.empty() || email.empty()) {
    std::fprintf(stderr, "usage: od-relay admin --data DIR password EMAIL  (the password on standard input)\n");
    return 2;
  }
  std::string password;
  // Taken from standard input, the password shows up neither in the process list nor in the
  // shell's history.
  std::getline(std::cin, password);
  // A line ending in CR LF leaves the CR behind, which would otherwise become part of the
  // password.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  auto st = set_account_password(data, email, password);
  std::fill(password.begin(), password.end(), '\0');
  if (!st) {
    std::fprintf(stderr, "od-relay admin: %s\n", st.error().text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace relay
