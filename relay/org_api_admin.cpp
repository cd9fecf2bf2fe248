/*
 * Carries out the `admin` command line: options and words are gathered first, then one of four
 * `add` operations writes to relay.db in the `--data` directory. Tokens go through `Store`;
 * accounts, organisations and members are written over a SQLite connection opened here, once
 * `ensure_org_tables` has succeeded. A member can be added only after its organisation and account
 * exist. The exit status is 0 on success, 1 when the work failed and 2 when the command line was
 * wrong.
 */
#include "relay/org_api_admin.hpp"

#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "relay/org_api.hpp"
#include "relay/org_db.hpp"
#include "relay/store.hpp"

namespace relay {
namespace {

using orgdb::Q;

int usage(const std::string& why) {
  std::fprintf(stderr, "od-relay admin: %s\n\n%s", why.c_str(), admin_usage_text());
  return 2;
}

int failed(const std::string& why) {
  std::fprintf(stderr, "od-relay admin: %s\n", why.c_str());
  return 1;
}

// The limit counts characters, not bytes, so UTF-8 is checked before counting. The loop reads
// `unsigned char` because bytes of multi-byte characters would be negative as signed `char` and
// fail the control-character test.
bool plain_text(std::string_view s, std::size_t max) {
  if (s.empty() || !base::is_valid_utf8(s) || orgdb::chars(s) > max) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

bool handle_ok(std::string_view h) {
  if (h.empty() || h.size() > 40) return false;
  for (char c : h)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'))
      return false;
  return true;
}

// Twelve digits at most keeps the sum far below the `int64_t` limit, so no overflow check is
// needed. "42" goes 0, 4, 42; "0", "-5" and an empty string give nothing.
std::optional<int64_t> positive(std::string_view s) {
  if (s.empty() || s.size() > 12) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v > 0 ? std::optional(v) : std::nullopt;
}

}  // namespace

const char* admin_usage_text() {
  return "usage: od-relay admin --data DIR account add --handle H --email E --name N\n"
         "       od-relay admin --data DIR org add --number N --name NAME\n"
         "       od-relay admin --data DIR member add --org N --handle H [--admin]\n"
         "       od-relay admin --data DIR token add --handle H [--token T]\n"
         "A token made here is printed on standard output; only its hash is kept.\n";
}

bool is_admin_command(int argc, char** argv) { return argc >= 2 && std::string_view(argv[1]) == "admin"; }

int run_admin_command(int argc, char** argv) {
  std::map<std::string, std::string> opts;
  std::vector<std::string> words;
  bool admin = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--admin") {
      admin = true;
    } else if (a == "--data" || a == "--handle" || a == "--email" || a == "--name" || a == "--number" || a == "--org" ||
               a == "--token") {
      if (i + 1 >= argc) return usage(a + " needs a value");
      // The next argument is taken whatever it looks like, so `--name --admin` sets the name to
      // "--admin". A repeated option keeps its last value.
      opts[a] = argv[++i];
    } else if (a.starts_with("--")) {
      return usage("unknown option " + a);
    } else {
      words.push_back(a);
    }
  }
  if (!opts.contains("--data")) return usage("--data is required");
  if (words.size() != 2 || words[1] != "add") return usage("want: account|org|member|token add");
  std::filesystem::path dir = opts["--data"];
  // SQLite can create the database file but not its directory, so this has to come first.
  if (auto st = base::create_dirs(dir, true); !st) return failed(st.error().text());
  const std::string& what = words[0];

  if (what == "token") {
    if (!handle_ok(opts["--handle"])) return usage("--handle wants letters, digits, '-', '_' or '.'");
    std::string token = opts.contains("--token") ? opts["--token"] : random_hex(24);
    // `size()` bounds the bytes, while `plain_text` rejects control characters and broken UTF-8.
    // Generated tokens pass through the same check.
    if (token.size() < 8 || token.size() > 200 || !plain_text(token, 200)) return usage("--token wants 8 to 200 characters");
    auto store = Store::open(dir / "relay.db");
    if (!store) return failed(store.error().text());
    if (auto st = (*store)->add_token(token, opts["--handle"]); !st) return failed(st.error().text());
    // Printed only once the token is stored, and alone on standard output, so a script can capture
    // it; errors go to standard error.
    if (!opts.contains("--token")) std::printf("%s\n", token.c_str());
    return 0;
  }

  sqlite3* db = nullptr;
  if (sqlite3_open_v2((dir / "relay.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    // A failed open can still leave a handle, which holds the message and must be closed. The text
    // is copied first because closing frees it.
    std::string why = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return failed("relay.db: " + why);
  }
  // Closes the connection on every return below, including the early usage errors.
  struct Close {
    sqlite3* db;
    ~Close() { sqlite3_close(db); }
  } close{db};
  sqlite3_busy_timeout(db, 5000);
  // WAL without an fsync per commit: a presence write must not stall the loop (a power cut
  // may lose the latest commits, never the file).
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  if (auto st = ensure_org_tables(db); !st) return failed(st.error().text());

  bool done = false;
  if (what == "account") {
    // A missing option becomes an empty string here, which the checks below reject. Adding map
    // entries leaves earlier references valid.
    const std::string &h = opts["--handle"], &e = opts["--email"], &n = opts["--name"];
    if (!handle_ok(h)) return usage("--handle wants letters, digits, '-', '_' or '.'");
    if (!plain_text(e, 120) || e.find('@') == std::string::npos) return usage("--email wants an e-mail address");
    if (!plain_text(n, 64)) return usage("--name wants 1 to 64 characters");
    // `person` is drawn only for a new handle. Running the command again replaces name and email
    // but keeps the stored `person`.
    done = Q(db, "INSERT INTO accounts(handle,person,name,email) VALUES(?,?,?,?) ON CONFLICT(handle) DO UPDATE SET "
                 "name=excluded.name, email=excluded.email")
               .bind(1, h)
               .bind(2, random_hex(8))
               .bind(3, n)
               .bind(4, e)
               .run();
  } else if (what == "org") {
    auto num = positive(opts["--number"]);
    if (!num) return usage("--number wants a positive number");
    if (!plain_text(opts["--name"], 80)) return usage("--name wants 1 to 80 characters");
    done = Q(db, "INSERT INTO orgs(num,name) VALUES(?,?) ON CONFLICT(num) DO UPDATE SET name=excluded.name")
               .bind(1, *num)
               .bind(2, opts["--name"])
               .run();
  } else if (what == "member") {
    auto org = positive(opts["--org"]);
    if (!org) return usage("--org wants a positive number");
    if (!Q(db, "SELECT 1 FROM orgs WHERE num=?").bind(1, *org).row()) return failed("no organisation " + opts["--org"]);
    if (!Q(db, "SELECT 1 FROM accounts WHERE handle=?").bind(1, opts["--handle"]).row())
      return failed("no account " + opts["--handle"]);
    // The flag is overwritten on a repeat, so adding an existing member without `--admin` takes
    // the admin right away.
    done = Q(db, "INSERT INTO org_members(org,handle,admin) VALUES(?,?,?) ON CONFLICT(org,handle) DO UPDATE SET "
                 "admin=excluded.admin")
               .bind(1, *org)
               .bind(2, opts["--handle"])
               .bind(3, int64_t(admin))
               .run();
  } else {
    return usage("unknown object " + what);
  }
  // The message belongs to the latest call on this connection, so no other database call may come
  // between the write and this line.
  if (!done) return failed(std::string("relay.db: ") + sqlite3_errmsg(db));
  return 0;
}

}  // namespace relay
