/*
 * Keeps the signed-in session as a small JSON file in the user folder. Saving goes through
 * session_text, which seals the token, to an atomic write; loading reads the text, and
 * parse_session checks the fields and opens the token. Saving reports its errors, while a load
 * that fails looks the same as having no session.
 */
#include "net/account_session.hpp"

#include "security/sealed_text.hpp"

#include "app/config_dir.hpp"
#include "base/files.hpp"
#include "base/json.hpp"

namespace account {

namespace fs = std::filesystem;
using nlohmann::json;

// open_token_at_rest tells the two stored forms apart by this prefix alone; with another value
// here, tokens already sealed would be returned as if they were plain.
constexpr std::string_view kSealedPrefix = "vndpa1:";
constexpr uint64_t kSessionFileCap = 1u << 20;

fs::path session_path() { return app_settings::user_config_dir() / "account.json"; }

// Binds the sealed token to its use, so another sealed text of the user cannot stand in for it.
constexpr std::string_view kTokenEntropy = "vantora-v1 account token";

Result<std::string> seal_token_at_rest(std::string_view token) {
  auto sealed = crypto::seal_dpapi_text(base::as_bytes(token), base::as_bytes(kTokenEntropy));
  if (!sealed) return base::fail("account token: data protection failed");
  return *sealed;
}

Result<std::string> open_token_at_rest(std::string_view stored) {
  if (!stored.starts_with(kSealedPrefix)) return std::string(stored);  // plain form of older files
  auto opened = crypto::open_dpapi_text(stored, base::as_bytes(kTokenEntropy));
  if (!opened) return base::fail("account token: cannot be opened");
  return *opened;
}

Result<std::string> session_text(const Session& s) {
  auto sealed = seal_token_at_rest(s.token);
  if (!sealed) return std::unexpected(sealed.error());
  nlohmann::ordered_json j;
  j["user"] = s.user;
  j["token"] = *sealed;
  j["synced"] = s.synced;
  // dump throws when a string is not valid UTF-8; the catch turns that into an ordinary error
  // result.
  try {
    return j.dump(2);
  } catch (const std::exception& e) {
    return base::fail(std::string("account.json: ") + e.what());
  }
}

std::optional<Session> parse_session(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value, which is_object rejects too.
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto u = j.find("user"), t = j.find("token"), s = j.find("synced");
  if (u == j.end() || !u->is_string() || t == j.end() || !t->is_string()) return std::nullopt;
  Session out;
  out.user = u->get<std::string>();
  // A missing synced keeps the default 0; one that is negative, fractional or not a number rejects
  // the whole session.
  if (s != j.end()) {
    if (!s->is_number_unsigned()) return std::nullopt;
    out.synced = s->get<uint64_t>();
  }
  auto token = open_token_at_rest(t->get<std::string>());
  if (!token) return std::nullopt;
  out.token = std::move(*token);
  return out;
}

std::optional<Session> load_session() {
  auto text = base::read_file(session_path(), kSessionFileCap);
  if (!text) return std::nullopt;
  return parse_session(*text);
}

Status save_session(const Session& s) {
  auto text = session_text(s);
  if (!text) return std::unexpected(text.error());
  base::WriteOptions opt;
  opt.mode = fs::perms::owner_read | fs::perms::owner_write;
  opt.create_parents = true;
  return base::context(base::write_file_atomic(session_path(), *text, opt), "account.json");
}

void delete_session_file() {
  std::error_code ec;
  fs::remove(session_path(), ec);
}

}  // namespace account
