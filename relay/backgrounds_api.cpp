/*
 * Serves the operator's catalogue and its files from one folder, and keeps a choice per account in
 * the background_choice table. open() ties the folder and the database handle to one object, whose
 * destructor closes the handle. handle() splits by path: the catalogue and the files are reads
 * from disk, while the choice first needs a bearer token that names an account. Nothing is cached
 * here, so an edited catalogue shows, with a new tag, at the next request.
 */
#include "relay/backgrounds_api.hpp"

#include "base/bytes.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "relay/account_api.hpp"
#include "relay/org_db.hpp"
#include "security/digest.hpp"

namespace relay {

using nlohmann::json;
using orgdb::Q;

namespace {

constexpr std::string_view kBase = "/vn/hintergruende";
constexpr std::string_view kFiles = "/vn/hintergruende/datei/";
constexpr uint64_t kMaxFile = 64u << 20;

ApiResponse reply(unsigned status, const json& j) {
  return {status, j.dump(-1, ' ', false, json::error_handler_t::replace)};
}

// The client's own rule: a plain name, nothing that could leave the folder.
bool good_name(std::string_view n) {
  // A leading dot is refused, which rules out "..", and with no slash or backslash the name stays
  // a single path component. '%' is not in the set either, so "a%20b.png" fails.
  if (n.empty() || n.size() > 80 || n.front() == '.') return false;
  for (char c : n)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  return true;
}

std::string content_type(std::string_view name) {
  auto dot = name.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : std::string(name.substr(dot + 1));
  for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "json") return "application/json";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "bmp") return "image/bmp";
  if (ext == "mp4") return "video/mp4";
  return "application/octet-stream";
}

}  // namespace

bool is_backgrounds_api_path(std::string_view path) {
  // The added slash keeps a neighbour such as "/vn/hintergruendeX" from matching.
  return path == kBase || path.rfind(std::string(kBase) + "/", 0) == 0;
}

Result<std::unique_ptr<BackgroundsApi>> BackgroundsApi::open(const std::filesystem::path& data_dir,
                                                             TokenLookup users) {
  auto db = orgdb::open_db(data_dir / "relay.db", "background store");
  if (!db) return std::unexpected(db.error());
  // The object owns the handle from here on, so a failing schema run below closes it through the
  // destructor.
  std::unique_ptr<BackgroundsApi> api(new BackgroundsApi(data_dir / "backgrounds", *db, std::move(users)));
  const char* schema = "CREATE TABLE IF NOT EXISTS background_choice(handle TEXT PRIMARY KEY, wahl TEXT NOT NULL);";
  if (auto st = orgdb::run_schema(*db, schema, "background store"); !st) return std::unexpected(st.error());
  return api;
}

BackgroundsApi::~BackgroundsApi() { sqlite3_close(db_); }

ApiResponse BackgroundsApi::handle(const ApiRequest& req) {
  std::string_view target = req.target;
  std::string_view path = target.substr(0, target.find('?'));
  // Tested first, because the choice also takes POST while everything after this line is GET only.
  if (path == std::string(kBase) + "/wahl") return choice(req);
  if (req.method != "GET") return reply(405, {{"error", "method not allowed"}});
  if (path == kBase) return catalog(req);
  if (path.rfind(kFiles, 0) == 0) return file(path.substr(kFiles.size()));
  return reply(404, {{"error", "not found"}});
}

ApiResponse BackgroundsApi::catalog(const ApiRequest& req) const {
  auto text = base::read_file(dir_ / "catalog.json", 1u << 20);
  if (!text) return reply(404, {{"error", "no catalogue"}});
  auto d = crypto::sha256({base::ByteView(reinterpret_cast<const uint8_t*>(text->data()), text->size())});
  // The tag is the first 16 bytes of the SHA-256, as 32 hex digits in quotes. It holds no comma,
  // so splitting the header at commas below cannot cut it.
  std::string etag = "\"" + base::hex_encode(base::ByteView(d.data(), 16)) + "\"";
  // A strong tag: only the same bytes match; a list of tags or "*" match as usual.
  std::string_view inm = base::trim(req.if_none_match);
  bool match = inm == "*";
  while (!match && !inm.empty()) {
    auto comma = inm.find(',');
    std::string_view one = base::trim(inm.substr(0, comma));
    if (one == etag) match = true;
    if (comma == std::string_view::npos) break;
    inm.remove_prefix(comma + 1);
  }
  ApiResponse r;
  r.etag = etag;
  if (match) {
    r.status = 304;
    r.body.clear();
    return r;
  }
  r.body = std::move(*text);
  return r;
}

ApiResponse BackgroundsApi::file(std::string_view name) const {
  if (!good_name(name)) return reply(404, {{"error", "not found"}});
  std::error_code ec;
  auto p = dir_ / std::string(name);
  // The error_code form does not throw on a file system error; a missing file or a folder ends in
  // the same 404 as a refused name.
  if (!std::filesystem::is_regular_file(p, ec)) return reply(404, {{"error", "not found"}});
  auto bytes = base::read_file(p, kMaxFile);
  if (!bytes) return reply(404, {{"error", "not found"}});
  ApiResponse r;
  r.body = std::move(*bytes);
  r.content_type = content_type(name);
  return r;
}

ApiResponse BackgroundsApi::choice(const ApiRequest& req) {
  auto token = bearer_token(req.authorization);
  std::optional<std::string> handle = token ? users_(*token) : std::nullopt;
  if (!handle) return reply(401, {{"error", "nicht angemeldet"}});
  if (req.method == "GET") {
    Q q(db_, "SELECT wahl FROM background_choice WHERE handle=?");
    q.bind(1, *handle);
    if (q.row()) return reply(200, {{"wahl", q.text(0)}});
    return reply(200, json::object());
  }
  if (req.method != "POST") return reply(405, {{"error", "method not allowed"}});
  json body = json::parse(req.body, nullptr, false);
  // Exactly one member is accepted, so {"wahl":"x","y":1} is refused. The type test must come
  // before get_ref below, which throws on a non-text.
  if (body.is_discarded() || !body.is_object() || body.size() != 1 || !body.contains("wahl") ||
      !body["wahl"].is_string())
    return reply(400, {{"error", "body must be {\"wahl\": text}"}});
  const std::string& wahl = body["wahl"].get_ref<const std::string&>();
  // The limit is 64 bytes, not characters; an empty text passes and is stored.
  if (wahl.size() > 64 || !base::is_valid_utf8(wahl)) return reply(400, {{"error", "wahl too long"}});
  // One statement inserts or overwrites: the conflict on the primary key handle turns a second
  // POST into an update, so an account has at most one row.
  if (!Q(db_, "INSERT INTO background_choice(handle,wahl) VALUES(?,?) ON CONFLICT(handle) DO UPDATE SET "
              "wahl=excluded.wahl")
           .bind(1, *handle)
           .bind(2, wahl)
           .run())
    return reply(500, {{"error", "store failed"}});
  return reply(200, {{"ok", true}});
}

}  // namespace relay
