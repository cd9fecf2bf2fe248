/*
 * Keeps the user's background choice, the relay's catalogue of backgrounds and models, and the
 * files that catalogue names, both in memory and in one directory on disk. The first access loads
 * the stored choice and catalogue, so both are there before any request; a refresh on a detached
 * thread then asks the relay for newer ones, fetches thumbnails and models itself, and queues
 * posters and backgrounds for a single download worker. All of them share one state object behind
 * its mutex, which is not recursive: helpers that lock it must be called without it held. Changes
 * that a caller could see raise a generation counter.
 */
#include "media/bgeffect/catalog.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "app/config_dir.hpp"
#include "base/bytes.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "media/bgeffect/bmp.hpp"
#include "media/bgeffect/http_fetch.hpp"
#include "media/codec/image_codec.hpp"
#include "security/digest.hpp"

namespace bgeffect::catalog {

namespace fs = std::filesystem;
using nlohmann::json;

// --- Choice text -----------------------------------------------------------

std::string choice_text(const BgChoice& c) {
  // This text goes into choice.txt and to the relay, and parse_choice reads it back. Kind 3 with
  // the text "wald" becomes "srv-wald"; kind 0 and unknown kinds become "aus".
  switch (c.kind) {
    case 1: return "blur-leicht";
    case 2: return "blur-stark";
    case 3: return "srv-" + c.text;
    case 4: return c.text;
    default: return "aus";
  }
}

BgChoice parse_choice(std::string_view t) {
  if (t.empty() || t == "aus") return {0, ""};
  if (t == "blur-stark") return {2, ""};
  if (t == "blur-leicht") return {1, ""};
  if (t.rfind("eingebaut-", 0) == 0) return {3, "brenvik-lichtfluss"};
  // "srv-" plus an id of 1 to 40 characters gives 5 to 44 bytes, the same id length good_id
  // allows. A bare "srv-" or a longer text falls through and is kept as kind 4.
  if (t.size() >= 5 && t.size() <= 44 && t.rfind("srv-", 0) == 0) return {3, std::string(t.substr(4))};
  // The first 40 characters, not bytes: cut only between UTF-8 sequences.
  size_t chars = 0, i = 0;
  while (i < t.size() && chars < 40) {
    // Each round takes one lead byte and then its continuation bytes (10xxxxxx), so i always stops
    // at the start of a sequence or at the end. Fifty two-byte letters (100 bytes) are cut at byte
    // 80, after 40 characters.
    ++i;
    while (i < t.size() && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return {4, std::string(t.substr(0, i))};
}

// --- Document --------------------------------------------------------------

namespace {

// Paths in the catalogue must begin with this. The relay's base address is put in front of them
// when they are fetched, so an entry that names a full address of its own is dropped.
constexpr std::string_view kFilePrefix = "/vn/hintergruende/datei/";

const json& null_json() {
  static const json n;
  return n;
}

bool is_file_path(const json& v) {
  return v.is_string() && v.get_ref<const std::string&>().rfind(kFilePrefix, 0) == 0;
}

// Gives the checksum only if it is exactly 64 hex digits, in lower case so that later checks are
// plain string comparisons. A malformed value counts as absent: a background is then kept without
// a checksum, while a model is rejected.
std::optional<std::string> sha_of(const json& obj) {
  auto it = obj.find("sha256");
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  std::string s = it->get<std::string>();
  if (s.size() != 64) return std::nullopt;
  for (auto& c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    c = char(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

bool good_id(const std::string& id) {
  if (id.empty() || id.size() > 40) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::string text_or(const json& obj, const char* key, std::string fallback) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Compares the values, not the pointers. A null pointer equals a stored JSON null, so an entry
// that was never given a document equals one parsed without it.
bool json_equal(const std::shared_ptr<const json>& a, const std::shared_ptr<const json>& b) {
  const json& x = a ? *a : null_json();
  const json& y = b ? *b : null_json();
  return x == y;
}

}  // namespace

bool ModelEntry::operator==(const ModelEntry& o) const {
  return id == o.id && url == o.url && sha256 == o.sha256 && version == o.version && json_equal(post, o.post);
}

// The tuning is left out because parse derives it from the effect document, which is compared.
bool BgCatalog::operator==(const BgCatalog& o) const {
  return backgrounds == o.backgrounds && models == o.models && legacy_model == o.legacy_model &&
         json_equal(effect, o.effect);
}

// Looks for words anywhere in the text, in German or English; an axis without a match is centred.
// "unten-rechts" gives {1, 1}, "oben" gives {0.5, 0}. If both sides are named, right wins over
// left and bottom over top.
std::pair<float, float> anchors(std::string_view t) {
  auto has = [&](std::string_view w) { return t.find(w) != std::string_view::npos; };
  float x = has("rechts") ? 1.0f : has("right") ? 1.0f : has("links") ? 0.0f : has("left") ? 0.0f : 0.5f;
  float y = has("unten") ? 1.0f : has("bottom") ? 1.0f : has("oben") ? 0.0f : has("top") ? 0.0f : 0.5f;
  return {x, y};
}

// A model needs both a path under the file prefix and a valid checksum, otherwise there is none.
// The id may stay empty here; parse demands one only for entries of the "modelle" list, since the
// single legacy model is not looked up by id.
std::optional<ModelEntry> parse_model(const json& v) {
  if (!v.is_object()) return std::nullopt;
  auto url = v.find("url");
  if (url == v.end() || !is_file_path(*url)) return std::nullopt;
  auto sha = sha_of(v);
  if (!sha) return std::nullopt;
  ModelEntry m;
  m.url = url->get<std::string>();
  m.sha256 = *sha;
  m.id = text_or(v, "id", "");
  // A missing, fractional or negative version leaves the field's default. Larger numbers keep
  // their low 32 bits, so 4294967297 becomes 1.
  if (auto ver = v.find("version"); ver != v.end() && ver->is_number_integer()) {
    if (ver->is_number_unsigned()) m.version = uint32_t(ver->get<uint64_t>());
    else if (ver->get<int64_t>() >= 0) m.version = uint32_t(uint64_t(ver->get<int64_t>()));
  }
  m.post = std::make_shared<const json>();
  return m;
}

// Tolerant by design of its checks: a bad entry is skipped and the rest still count, and a
// document that is no object yields an empty catalogue with the tuning of a null effect. The
// effect pointer is set on every path.
BgCatalog parse(const json& v) {
  BgCatalog c;
  c.effect = std::make_shared<const json>();
  if (!v.is_object()) {
    c.tuning = Tuning::from_json(*c.effect);
    return c;
  }
  if (auto it = v.find("hintergruende"); it != v.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      std::string id = text_or(e, "id", "");
      if (!good_id(id)) continue;
      auto url = e.find("url");
      if (url == e.end() || !is_file_path(*url)) continue;
      BgEntry b;
      b.id = id;
      b.url = url->get<std::string>();
      b.name = text_or(e, "name", "");
      if (b.name.empty()) b.name = id;
      b.name_en = text_or(e, "name_en", "");
      b.is_video = text_or(e, "typ", "") == "video";
      if (auto p = e.find("poster"); p != e.end() && is_file_path(*p)) b.poster = p->get<std::string>();
      // Without a usable "klein" path the poster serves as thumbnail; with neither, the entry has
      // no thumbnail and load_cached_pictures passes over it.
      if (auto k = e.find("klein"); k != e.end() && is_file_path(*k)) b.thumb = k->get<std::string>();
      else b.thumb = b.poster;
      b.sha256 = sha_of(e);
      std::tie(b.anchor_x, b.anchor_y) = anchors(text_or(e, "logo", "oben-links"));
      c.backgrounds.push_back(std::move(b));
    }
  }
  if (auto it = v.find("effekt"); it != v.end()) {
    c.effect = std::make_shared<const json>(*it);
    if (it->is_object()) {
      if (auto m = it->find("modell"); m != it->end()) c.legacy_model = parse_model(*m);
      if (auto ms = it->find("modelle"); ms != it->end() && ms->is_array()) {
        for (const auto& mv : *ms) {
          auto m = parse_model(mv);
          if (!m || m->id.empty() || m->id.size() > 40) continue;
          // The first model with an id wins and later duplicates are dropped, so a lookup by id
          // has one answer.
          if (std::any_of(c.models.begin(), c.models.end(), [&](const ModelEntry& k) { return k.id == m->id; }))
            continue;
          if (auto post = mv.find("nachbearbeitung"); post != mv.end() && post->is_object())
            m->post = std::make_shared<const json>(*post);
          c.models.push_back(std::move(*m));
        }
      }
    }
  }
  c.tuning = Tuning::from_json(*c.effect);
  return c;
}

// Overlays source on target, descending only where both sides hold an object. {"a":{"x":1,"y":2}}
// overlaid with {"a":{"y":3}} gives {"a":{"x":1,"y":3}}; arrays and plain values are replaced
// whole. A source that is null as a whole changes nothing, but a null member inside an object does
// overwrite.
void merge_json(json& target, const json& source) {
  if (target.is_object() && source.is_object()) {
    for (auto it = source.begin(); it != source.end(); ++it) {
      auto t = target.find(it.key());
      if (t != target.end() && t->is_object() && it->is_object()) merge_json(*t, *it);
      else target[it.key()] = *it;
    }
    return;
  }
  if (source.is_null()) return;
  target = source;
}

// Changes whenever the version or the content changes, for example "selfie-general-v3-" followed
// by the first 12 hex digits. The cut is always in range because parse_model accepts only
// checksums of 64 digits.
std::string model_identity(const ModelEntry& m) {
  return m.id + "-v" + std::to_string(m.version) + "-" + m.sha256.substr(0, 12);
}

// --- State -------------------------------------------------------------------

namespace {

using ModelFile = std::pair<std::string, fs::path>;

// The checksum here is the one the file was judged against, not the one it has, so a catalogue
// that brings a new checksum forces a new reading of the file.
struct Verdict {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  std::string sha256;
  bool ok = false;
};

// The mutex guards all members. File reads, hashing, decoding and requests run without it; code
// copies what it needs, unlocks, works, and locks again to store the result.
struct State {
  std::mutex mu;
  BgChoice choice;
  std::deque<std::string> queue;
  // Empty means no catalogue was ever read, which differs from a catalogue without entries.
  std::optional<BgCatalog> catalog;
  std::optional<ModelFile> legacy_model_file;
  std::map<std::string, CachedImage> pictures;
  std::map<std::string, ModelFile> model_files;
  // Paths that are queued or being downloaded. A path leaves the set when its attempt ends, also
  // after a failure, so it can then be requested again.
  std::set<std::string> in_flight;
  // The generation rises with changes of the choice, catalogue, pictures and files. The second
  // counter rises only in set_choice, and tells a refresh that the user chose something while it
  // ran.
  uint64_t generation = 0, local_changes = 0;
  bool downloading = false, refreshed = false;
  // Checksums of files already on disk, checked once per process.
  std::map<std::string, Verdict> verdicts;
  // One choice poster at a time; the newest choice waits behind the one in flight.
  bool posting = false;
  std::optional<std::pair<BgChoice, std::pair<std::string, std::string>>> post_next;
};

// The catalogue's state and the bookkeeping of its threads are never destroyed: a detached
// refresh or download may still run while the process ends, and must not meet freed memory.
std::mutex g_state_mu;
State* g_state = nullptr;
std::atomic<bool> g_refresh_running{false};

// Threads of the catalogue that are running, for wait_idle.
std::mutex g_busy_mu;
std::condition_variable& g_busy_cv = *new std::condition_variable;
int g_busy = 0;

// Names whose temporary file is being written.
std::mutex g_names_mu;
std::condition_variable& g_names_cv = *new std::condition_variable;
std::set<std::string>& g_names = *new std::set<std::string>;

void log_line(const std::string& s) { std::fprintf(stderr, "%s\n", s.c_str()); }

template <class F>
void start_thread(F&& f) {
  {
    // Counted before the thread exists, so a wait_idle right after this call already waits for it.
    // A thread that starts another one counts it before its own count ends, so the number does not
    // touch zero between a refresh and the downloads it starts.
    std::lock_guard lk(g_busy_mu);
    ++g_busy;
  }
  try {
    std::thread([f = std::forward<F>(f)]() mutable {
      f();
      {
        std::lock_guard lk(g_busy_mu);
        --g_busy;
      }
      g_busy_cv.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    log_line(std::string("[backgrounds] thread: ") + e.what());
    std::lock_guard lk(g_busy_mu);
    --g_busy;
  }
}

std::optional<BgCatalog> read_catalog_file(const fs::path& p) {
  auto text = base::read_file(p, 1u << 20);
  if (!text) return std::nullopt;
  json v = json::parse(*text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return parse(v);
}

// Builds the state on first use from choice.txt and catalog.json, under a separate mutex so that
// two first callers do not build it twice. That mutex is released on return; callers then lock the
// state's own one.
State& st() {
  std::lock_guard lk(g_state_mu);
  if (!g_state) {
    auto s = std::make_unique<State>();
    fs::path d = dir();
    if (auto t = base::read_file(d / "choice.txt", 4096)) s->choice = parse_choice(base::trim(*t));
    s->catalog = read_catalog_file(d / "catalog.json");
    g_state = s.release();
  }
  return *g_state;
}

// The caller must hold the state's mutex, as the catalogue is read here. Posters and thumbnails
// have no checksum in the catalogue, so for them this is normally empty.
std::optional<std::string> expected_sha(State& s, std::string_view path) {
  if (!s.catalog) return std::nullopt;
  for (const auto& b : s.catalog->backgrounds)
    if (b.url == path) return b.sha256;
  for (const auto& m : s.catalog->models)
    if (m.url == path) return m.sha256;
  if (s.catalog->legacy_model && s.catalog->legacy_model->url == path) return s.catalog->legacy_model->sha256;
  return std::nullopt;
}

std::string sha256_hex(std::string_view bytes) {
  auto d = crypto::sha256({base::ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())});
  return base::hex_encode(base::ByteView(d.data(), d.size()));
}

// Whether the file on disk has the expected checksum; the verdict is kept per size and time.
bool file_matches(const fs::path& file, const std::string& expected) {
  // Locks the state's mutex itself, so it must be called without it. A file that is gone or cannot
  // be examined does not match, and no verdict is stored for it.
  struct stat sb {};
  if (::stat(file.c_str(), &sb) != 0) return false;
  int64_t mtime = int64_t(sb.st_mtim.tv_sec) * 1'000'000'000 + sb.st_mtim.tv_nsec;
  State& s = st();
  {
    std::lock_guard lk(s.mu);
    auto it = s.verdicts.find(file.string());
    if (it != s.verdicts.end() && it->second.size == uint64_t(sb.st_size) && it->second.mtime_ns == mtime &&
        it->second.sha256 == expected)
      return it->second.ok;
  }
  // Reading and hashing up to 64 MiB happens unlocked, so other callers are not held up. The
  // stored size and time are those from before the reading: if the file changes meanwhile, its new
  // size or time no longer fits the verdict and it is hashed again.
  auto bytes = base::read_file(file, 64u << 20);
  bool ok = bytes && sha256_hex(*bytes) == expected;
  std::lock_guard lk(s.mu);
  s.verdicts[file.string()] = Verdict{uint64_t(sb.st_size), mtime, expected, ok};
  return ok;
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A file present on disk, checked against the catalogue's checksum where it has one.
std::optional<fs::path> present(std::string_view path, const std::optional<std::string>& expected) {
  auto name = file_name(path);
  if (!name) return std::nullopt;
  fs::path f = dir() / *name;
  if (!is_regular(f)) return std::nullopt;
  if (expected && !file_matches(f, *expected)) return std::nullopt;
  return f;
}

void post_loop(BgChoice choice, std::string base, std::string token) {
  for (;;) {
    json body{{"wahl", choice_text(choice)}};
    HttpCall c;
    c.url = base + "/vn/hintergruende/wahl";
    c.headers = {{"authorization", "Bearer " + token}};
    // A choice text can hold bytes that are not valid UTF-8, on which a strict dump would throw
    // and end the process from this thread. The replace handler writes a substitute character
    // instead.
    c.post_body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    c.max_body = 1u << 20;
    auto a = http_exchange(c);
    if (!a) log_line("[backgrounds] saving the choice failed: " + a.error().text());
    else if (a->status >= 400) log_line("[backgrounds] saving the choice failed: HTTP " + std::to_string(a->status));
    State& s = st();
    std::lock_guard lk(s.mu);
    // Testing for a waiting choice and clearing the flag happen under one lock, so set_choice
    // either leaves its choice for this loop or starts a new one. If B and then C are chosen while
    // A is being sent, C overwrites B and the relay gets A, then C.
    if (!s.post_next) {
      s.posting = false;
      return;
    }
    choice = s.post_next->first;
    base = s.post_next->second.first;
    token = s.post_next->second.second;
    s.post_next.reset();
  }
}

void download_main() {
  State& s = st();
  for (;;) {
    std::string path;
    std::optional<std::string> sha;
    {
      std::lock_guard lk(s.mu);
      // The worker ends under the same lock that request_download uses to queue a path. A new path
      // is therefore either seen by this worker or finds the flag cleared and starts another.
      if (s.queue.empty()) {
        s.downloading = false;
        return;
      }
      path = s.queue.front();
      s.queue.pop_front();
      // The checksum is looked up when the path is taken, not when it was queued, so a catalogue
      // that arrived in between counts.
      if (s.catalog)
        for (const auto& b : s.catalog->backgrounds)
          if (b.url == path) sha = b.sha256;
    }
    auto r = download_checked(path, sha);
    std::lock_guard lk(s.mu);
    s.in_flight.erase(path);
    if (r) ++s.generation;
    else log_line("[backgrounds] " + path + ": " + r.error());
  }
}

AccountToken& account_token() {
  static AccountToken t;
  return t;
}

std::optional<std::string> session_token() {
  auto token = account_token() ? account_token()() : std::nullopt;
  if (!token || token->empty()) return std::nullopt;
  return token;
}

// The argument is the count of local choices from before the refresh made its requests. Without a
// token, or when the reply is an error or malformed, the local choice stays.
void take_server_choice(uint64_t local_changes_at_start) {
  auto token = session_token();
  if (!token) return;
  std::string base = relay_base_trimmed();
  if (!token_may_go_to(base)) return;
  HttpCall c;
  c.url = base + "/vn/hintergruende/wahl";
  c.headers = {{"authorization", "Bearer " + *token}};
  c.max_body = 10u << 20;
  auto a = http_exchange(c);
  if (!a || a->status >= 400) return;
  json v = json::parse(a->body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return;
  auto w = v.find("wahl");
  if (w == v.end() || !w->is_string()) return;
  BgChoice server = parse_choice(w->get<std::string>());
  State& s = st();
  {
    std::lock_guard lk(s.mu);
    // A choice the user made while the request ran wins: if the count was 4 at the start and is 5
    // now, the relay's older answer is dropped.
    if (s.local_changes != local_changes_at_start || s.choice == server) return;
    s.choice = server;
    ++s.generation;
  }
  (void)base::write_file_atomic(dir() / "choice.txt", choice_text(server), {.create_parents = true});
}

// Step 4 of the refresh: the catalogue itself, with its ETag.
void fetch_catalog() {
  fs::path d = dir();
  std::error_code ec;
  fs::create_directories(d, ec);
  if (ec) return log_line("[backgrounds] catalogue: " + ec.message());
  std::string etag;
  if (auto t = base::read_file(d / "catalog.etag", 4096)) etag = std::string(base::trim(*t));
  // A broken catalog.json must not pin a 304: the tag only goes with a file that parses.
  bool have_file = is_regular(d / "catalog.json") && read_catalog_file(d / "catalog.json").has_value();
  HttpCall c;
  c.url = relay_base_trimmed() + "/vn/hintergruende";
  if (have_file && !etag.empty()) c.headers = {{"if-none-match", etag}};
  // The same 1 MiB that read_catalog_file allows, so a catalogue that was accepted here can also
  // be read at the next start.
  c.max_body = 1'048'576;
  auto a = http_exchange(c);
  if (!a) return log_line("[backgrounds] catalogue: " + a.error().text());
  if (a->status == 304) return;
  if (a->status != 200) return log_line("[backgrounds] catalogue: HTTP " + std::to_string(a->status));
  json v = json::parse(a->body, nullptr, false);
  if (v.is_discarded()) return log_line("[backgrounds] catalogue: body is not JSON");
  BgCatalog cat = parse(v);
  // The document is written before its tag. If the process ends in between, the old tag stands
  // beside the new file and the relay sends the document again; the other way round, a 304 would
  // keep the old document.
  if (auto w = base::write_file_atomic(d / "catalog.json", a->body); !w)
    return log_line("[backgrounds] catalogue: " + w.error().text());
  // A reply without a tag stores an empty one, which replaces the old tag and is not sent next
  // time.
  if (auto w = base::write_file_atomic(d / "catalog.etag", a->etag.value_or("")); !w)
    return log_line("[backgrounds] catalogue: " + w.error().text());
  State& s = st();
  std::lock_guard lk(s.mu);
  // An equal catalogue leaves the generation alone. A different one drops the decoded pictures of
  // backgrounds that are gone and keeps the others.
  if (!s.catalog || !(*s.catalog == cat)) {
    for (auto it = s.pictures.begin(); it != s.pictures.end();) {
      bool kept = std::any_of(cat.backgrounds.begin(), cat.backgrounds.end(),
                              [&](const BgEntry& b) { return b.id == it->first; });
      it = kept ? std::next(it) : s.pictures.erase(it);
    }
    s.catalog = std::move(cat);
    ++s.generation;
  }
}

}  // namespace

BgChoice load_state() {
  State& s = st();
  std::lock_guard lk(s.mu);
  return s.choice;
}

uint64_t choice_generation() {
  State& s = st();
  std::lock_guard lk(s.mu);
  return s.generation;
}

std::optional<BgCatalog> current() {
  State& s = st();
  std::lock_guard lk(s.mu);
  return s.catalog;
}

// Changes the choice in memory only: nothing is written or sent, and the count of local choices
// stays, so a refresh under way may still replace it with the relay's.
void store_state(BgChoice c) {
  State& s = st();
  std::lock_guard lk(s.mu);
  if (s.choice == c) return;
  s.choice = std::move(c);
  ++s.generation;
}

// The choice takes effect in memory first, then goes to disk, and only then to the relay if there
// is a token. Choosing the current value again does nothing. The background's entry is copied
// under the lock because a refresh may replace the catalogue.
void set_choice(BgChoice choice) {
  State& s = st();
  std::optional<BgEntry> entry;
  {
    std::lock_guard lk(s.mu);
    if (s.choice == choice) return;
    s.choice = choice;
    ++s.generation;
    ++s.local_changes;
    if (choice.kind == 3 && s.catalog)
      for (const auto& b : s.catalog->backgrounds)
        if (b.id == choice.text) entry = b;
  }
  (void)base::write_file_atomic(dir() / "choice.txt", choice_text(choice), {.create_parents = true});
  if (entry) {
    // Both go to the front of the queue, the poster last, so the poster comes out before the
    // background unless the worker has already taken the latter.
    request_download(entry->url, true);
    if (entry->poster) request_download(*entry->poster, true);
  }
  auto token = session_token();
  if (!token) return;
  std::string base = relay_base_trimmed();
  if (!token_may_go_to(base))
    return log_line("[backgrounds] saving the choice failed: the token only goes to https or this machine (" + base +
                    ")");
  {
    std::lock_guard lk(s.mu);
    if (s.posting) {
      s.post_next = std::pair{choice, std::pair{base, *token}};
      return;
    }
    s.posting = true;
  }
  start_thread([choice, base, t = *token] { post_loop(choice, base, t); });
}

// Only the landscape model falls back to the legacy one. An empty result means that no checked
// file is known for this kind.
std::optional<std::pair<std::string, fs::path>> model_file(bool landscape) {
  State& s = st();
  std::lock_guard lk(s.mu);
  auto it = s.model_files.find(landscape ? "selfie-landscape" : "selfie-general");
  if (it != s.model_files.end()) return it->second;
  if (landscape && s.legacy_model_file) return s.legacy_model_file;
  return std::nullopt;
}

// Overlays the chosen model's own settings on the catalogue's effect settings, so the model's
// values win. The overlay works on a copy; the catalogue's document is shared and stays as it is.
Tuning tuning_for_model(bool landscape) {
  State& s = st();
  std::lock_guard lk(s.mu);
  json base = s.catalog && s.catalog->effect && s.catalog->effect->is_object() ? *s.catalog->effect : json::object();
  if (s.catalog)
    for (const auto& m : s.catalog->models)
      if (m.id == (landscape ? "selfie-landscape" : "selfie-general")) {
        if (m.post) merge_json(base, *m.post);
        break;
      }
  return Tuning::from_json(base);
}

// --- Files -------------------------------------------------------------------

fs::path dir() { return app_settings::user_config_dir() / "backgrounds"; }

// Takes what follows the last slash: "/vn/hintergruende/datei/a.jpg" gives "a.jpg". Names that are
// empty, longer than 80 characters or begin with a dot are refused, which also excludes "..", so
// the result stays inside the directory. Paths with the same last part share one file.
std::optional<std::string> file_name(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view n = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (n.empty() || n.size() > 80 || n.front() == '.') return std::nullopt;
  for (char c : n)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return std::nullopt;
  return std::string(n);
}

std::optional<fs::path> local_file(std::string_view path) {
  State& s = st();
  std::optional<std::string> expected;
  {
    std::lock_guard lk(s.mu);
    // The checksum is copied out and the lock released first, because present may lock the same
    // mutex again.
    expected = expected_sha(s, path);
  }
  return present(path, expected);
}

std::expected<fs::path, std::string> download_checked(std::string_view path, std::optional<std::string> expected) {
  auto name = file_name(path);
  if (!name) return std::unexpected("bad file name");
  fs::path d = dir();
  std::error_code ec;
  fs::create_directories(d, ec);
  if (ec) return std::unexpected(ec.message());
  // One writer per name, so two downloads never share the temporary file.
  {
    std::unique_lock lk(g_names_mu);
    g_names_cv.wait(lk, [&] { return !g_names.count(*name); });
    g_names.insert(*name);
  }
  struct Release {
    std::string n;
    ~Release() {
      {
        std::lock_guard lk(g_names_mu);
        g_names.erase(n);
      }
      g_names_cv.notify_all();
    }
  } release{*name};
  // Checked only once the name is held: a caller that waited for another download of this name
  // finds the finished file here and makes no request.
  if (auto f = present(path, expected)) return *f;
  HttpCall c;
  c.url = relay_base_trimmed() + std::string(path);
  c.max_body = 67'108'864;
  auto a = http_exchange(c);
  if (!a) return std::unexpected(a.error().text());
  if (a->status >= 400) return std::unexpected("HTTP " + std::to_string(a->status));
  if (expected) {
    // The body is checked before anything is written, so a mismatch leaves the file on disk as it
    // was.
    std::string got = sha256_hex(a->body);
    if (got != *expected) return std::unexpected("checksum mismatch (" + got + " != " + *expected + ")");
  }
  // The leading dot keeps the temporary name apart from real ones, since file_name refuses such
  // names. The rename then puts the whole file in place in one step, so a reader never sees half
  // of it.
  fs::path part = d / ("." + *name + ".part");
  fs::path file = d / *name;
  if (auto w = base::write_file_atomic(part, a->body); !w) return std::unexpected(w.error().text());
  fs::rename(part, file, ec);
  if (ec) return std::unexpected(ec.message());
  return file;
}

void request_download(std::string_view path, bool front) {
  if (local_file(path)) return;
  if (!file_name(path)) return;
  State& s = st();
  bool was_running;
  {
    std::lock_guard lk(s.mu);
    std::string p(path);
    // A path that is already queued or loading is not queued twice. With front set, a queued one
    // moves ahead; one the worker has already taken is not in the queue, and nothing changes.
    if (s.in_flight.insert(p).second) {
      if (front) s.queue.push_front(p);
      else s.queue.push_back(p);
    } else if (front) {
      auto it = std::find(s.queue.begin(), s.queue.end(), p);
      if (it != s.queue.end()) {
        s.queue.erase(it);
        s.queue.push_front(p);
      }
    }
    was_running = s.downloading;
    s.downloading = true;
  }
  if (!was_running) start_thread([] { download_main(); });
}

// Works on a copy of the catalogue and decodes unlocked. Pictures already held are skipped, so
// calling it again after new thumbnails arrive costs only the missing ones; a file that is absent
// or does not decode is left for a later call.
void load_cached_pictures() {
  auto cat = current();
  if (!cat) return;
  State& s = st();
  for (const auto& b : cat->backgrounds) {
    if (!b.thumb) continue;
    {
      std::lock_guard lk(s.mu);
      if (s.pictures.count(b.id)) continue;
    }
    auto f = local_file(*b.thumb);
    if (!f) continue;
    auto bytes = base::read_file(*f, 64u << 20);
    if (!bytes) continue;
    std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
    auto pic = is_bmp(view) ? decode_bmp(view, 16384, 16384) : imagecodec::decode_rgba(view, 16384, 16384);
    if (!pic) continue;
    CachedImage img{std::make_shared<const std::vector<uint8_t>>(std::move(pic->rgba)), pic->width, pic->height};
    std::lock_guard lk(s.mu);
    s.pictures[b.id] = std::move(img);
    ++s.generation;
  }
}

std::optional<CachedImage> cached_image(const std::string& id) {
  State& s = st();
  std::lock_guard lk(s.mu);
  auto it = s.pictures.find(id);
  if (it == s.pictures.end()) return std::nullopt;
  return it->second;
}

// --- Refresh -------------------------------------------------------------------

void refresh() {
  State& s = st();
  load_cached_pictures();
  // Models already on disk count only with the catalogue's checksum: a file that was
  // changed or cut short on disk is never run, also when the relay cannot be reached.
  if (auto cat = current()) {
    for (const auto& m : cat->models)
      if (auto f = present(m.url, m.sha256)) {
        std::lock_guard lk(s.mu);
        s.model_files[m.id] = {model_identity(m), *f};
      }
    if (cat->legacy_model)
      if (auto f = present(cat->legacy_model->url, cat->legacy_model->sha256)) {
        std::lock_guard lk(s.mu);
        s.legacy_model_file = ModelFile{model_identity(*cat->legacy_model), *f};
      }
  }
  uint64_t local_changes;
  {
    std::lock_guard lk(s.mu);
    // Noted before the requests begin, so that any choice made from here on outranks the relay's
    // answer.
    local_changes = s.local_changes;
  }
  fetch_catalog();
  take_server_choice(local_changes);
  auto cat = current();
  if (!cat) {
    std::lock_guard lk(s.mu);
    // With no catalogue from disk or relay, the mark is taken back so that the next start_refresh
    // tries again.
    s.refreshed = false;
    return;
  }
  for (const auto& b : cat->backgrounds)
    if (b.thumb)
      if (auto r = download_checked(*b.thumb, std::nullopt); !r) log_line("[backgrounds] " + *b.thumb + ": " + r.error());
  load_cached_pictures();
  if (cat->legacy_model) {
    // A file already present with the right checksum is returned without a request. After a
    // failure the entry set earlier stays in use.
    if (auto r = download_checked(cat->legacy_model->url, cat->legacy_model->sha256); !r) {
      log_line("[backgrounds] model: " + r.error() + " (bundled model stays)");
    } else {
      std::lock_guard lk(s.mu);
      s.legacy_model_file = ModelFile{model_identity(*cat->legacy_model), *r};
      ++s.generation;
    }
  }
  for (const auto& m : cat->models) {
    if (auto r = download_checked(m.url, m.sha256); !r) {
      log_line("[backgrounds] model " + m.id + ": " + r.error() + " (the app's copy stays)");
    } else {
      std::lock_guard lk(s.mu);
      s.model_files[m.id] = {model_identity(m), *r};
      ++s.generation;
    }
  }
  BgChoice chosen = load_state();
  std::vector<BgEntry> order = cat->backgrounds;
  if (chosen.kind == 3)
    std::stable_partition(order.begin(), order.end(), [&](const BgEntry& b) { return b.id == chosen.text; });
  for (const auto& b : order) {
    if (b.poster) request_download(*b.poster, false);
    request_download(b.url, false);
  }
}

void start_refresh() {
  // The exchange lets one refresh run at a time; further calls return at once. The mark inside the
  // thread also stops later calls once a refresh has ended with a catalogue.
  if (g_refresh_running.exchange(true)) return;
  start_thread([] {
    State& s = st();
    {
      std::lock_guard lk(s.mu);
      if (s.refreshed) {
        g_refresh_running.store(false);
        return;
      }
      s.refreshed = true;
    }
    refresh();
    g_refresh_running.store(false);
  });
}

// Returns false if threads are still running when the limit is reached.
bool wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lk(g_busy_mu);
  return g_busy_cv.wait_for(lk, limit, [] { return g_busy == 0; });
}

void set_account_token(AccountToken token) { account_token() = std::move(token); }

void reset_for_tests() {
  wait_idle(std::chrono::seconds(30));
  std::lock_guard lk(g_state_mu);
  // The next access builds a new state from the files on disk. References handed out by st() end
  // here, so none may be kept across this call.
  delete std::exchange(g_state, nullptr);
}

}  // namespace bgeffect::catalog
