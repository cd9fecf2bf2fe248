/*
 * Answers the assistant calls of a signed-in account: a permission query, one step of a run, and
 * an entry in the ai_log table. handle() turns the bearer token into a user and picks the call by
 * path. The query and the step both go through allowed(). A step is then checked field by field,
 * counted against the user's hourly quota, and answered from the script if there is one, otherwise
 * by the upstream. Quota times and script positions are shared between requests under mu_.
 * configure_assist_api() must run before requests arrive, since it replaces the instance they use.
 */
#include "relay/assist_api.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/json.hpp"
#include "net/http_api.hpp"
#include "relay/account_api.hpp"
#include "relay/org_api_reply.hpp"
#include "relay/org_db.hpp"

namespace relay {

using nlohmann::json;
using orgdb::Q;
using orgreply::bad;
using orgreply::fail;
using orgreply::reply;

namespace {

constexpr std::string_view kAllowed = "/vn/ai/allowed", kStep = "/vn/ai/step", kLog = "/vn/ai/log";
// The ID limit counts bytes, the info limit characters. The log body limit is 16,384 bytes: 900
// characters written as 12-byte surrogate escapes take 10,800, so a text at the default limit
// still fits.
constexpr std::size_t kMaxId = 64, kMaxInfo = 200, kMaxLogBody = 16u << 10;

// Malformed JSON gives a discarded value instead of an exception. Such a value is neither an
// object nor an array, so callers must test the type before reading members.
json parse(std::string_view text) { return json::parse(text.begin(), text.end(), nullptr, false); }

// Quotes and escapes a text for an error message. Invalid UTF-8 is replaced rather than thrown on,
// which matters because expect_mismatch() cuts at 200 bytes and may split a character.
std::string json_text(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

// Accepts whole numbers from 0 to max; 5.0 parses as a float and fails. An unsigned value above
// the int64_t range turns negative on conversion and is refused by the lower bound.
bool is_count(const json& v, int64_t max) {
  return v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() <= max;
}

// Checks the alphabet only. An empty text passes, which is how a step without a picture arrives:
// expect_mismatch() reads it as no picture.
bool is_base64(const std::string& s) {
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '+' && c != '/' && c != '=') return false;
  return true;
}

// Why a StepRequest cannot be served; none when it can.
std::optional<std::string> step_refusal(const json& j, const AssistLimits& lim) {
  // Each field is tested for presence and type before it is read: operator[] on a const json must
  // not meet a missing key, and get_ref throws on a wrong type. expect_mismatch() and the
  // forwarding in step() rely on these tests.
  if (!j.contains("w") || !is_count(j["w"], lim.max_side)) return "w must be a number of pixels";
  if (!j.contains("h") || !is_count(j["h"], lim.max_side)) return "h must be a number of pixels";
  if (!j.contains("image") || !j["image"].is_string()) return "image must be a text";
  const auto& image = j["image"].get_ref<const std::string&>();
  if (image.size() > lim.max_image) return "image too large";
  if (!is_base64(image)) return "image is not base64";
  if (!j.contains("info") || !j["info"].is_string() || orgdb::chars(j["info"].get<std::string>()) > kMaxInfo)
    return "info must be a short text";
  if (!j.contains("history") || !j["history"].is_array()) return "history must be a list";
  if (j["history"].size() > lim.max_history) return "history too long";
  for (const auto& e : j["history"]) {
    if (!e.is_object() || !e.contains("role") || !e["role"].is_string() || !e.contains("text") || !e["text"].is_string())
      return "history entries need role and text";
    const auto& role = e["role"].get_ref<const std::string&>();
    if (role != "user" && role != "assistant" && role != "result") return "unknown history role: " + role;
    if (e["text"].get_ref<const std::string&>().size() > lim.max_text) return "history entry too long";
  }
  return std::nullopt;
}

// Why the script's step does not fit the request; none when it does.
std::optional<std::string> expect_mismatch(const StepExpect& ex, const json& req) {
  const auto& hist = req["history"];
  // An empty history reads as role "" and text "", so a script can mark the opening request by
  // expecting last_role "".
  std::string role = hist.empty() ? "" : hist.back()["role"].get<std::string>();
  std::string text = hist.empty() ? "" : hist.back()["text"].get<std::string>();
  if (ex.last_role && *ex.last_role != role) return "expected last role " + json_text(*ex.last_role) + ", got " + json_text(role);
  if (ex.last_contains && text.find(*ex.last_contains) == std::string::npos)
    return "expected last text with " + json_text(*ex.last_contains) + ", got " + json_text(text.substr(0, 200));
  bool picture = !req["image"].get_ref<const std::string&>().empty();
  if (ex.picture && *ex.picture != picture)
    return std::string("expected ") + (*ex.picture ? "a picture" : "no picture") + ", got " +
           (picture ? "one" : "none");
  if (ex.w && *ex.w != req["w"].get<int64_t>()) return "expected w " + std::to_string(*ex.w) + ", got " + req["w"].dump();
  if (ex.h && *ex.h != req["h"].get<int64_t>()) return "expected h " + std::to_string(*ex.h) + ", got " + req["h"].dump();
  return std::nullopt;
}

// A StepAnswer the viewer can read: an object whose action is an object.
bool is_step_answer(const json& j) { return j.is_object() && j.contains("action") && j["action"].is_object(); }

// Finds the first id in the query and decodes its value. For "/vn/ai/allowed?x=1&id=a%20b" the
// loop skips "x=1", then hands "a%20b" to percent_decode(). For the last pair amp is npos, and
// substr(0, npos) covers the rest.
std::optional<std::string> id_from_query(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.starts_with("id=")) return percent_decode(pair.substr(3));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

bool valid_id(const std::string& id) { return !id.empty() && id.size() <= kMaxId; }

Result<std::pair<unsigned, std::string>> post_upstream(const std::string& url, const std::string& body) {
  account::HttpOptions o;
  o.keep_error_body = true;
  o.total_timeout = std::chrono::milliseconds(120'000);
  auto r = account::post_json(url, body, o);
  if (!r) return std::unexpected(r.error());
  return std::pair<unsigned, std::string>{r->status, std::move(r->body)};
}

int64_t wall_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Reads the whole script or refuses it: one bad step fails the load, and the message gives its
// position counted from 1, as step() does. Each answer is kept as compact text because step()
// sends it unchanged as the reply body.
Result<std::vector<ScriptStep>> parse_script(std::string_view text) {
  json j = parse(text);
  if (!j.is_array()) return base::fail("ai script: a JSON list of steps is expected");
  std::vector<ScriptStep> out;
  for (const auto& s : j) {
    std::string n = "ai script step " + std::to_string(out.size() + 1) + ": ";
    if (!s.is_object() || !s.contains("answer") || !is_step_answer(s["answer"]))
      return base::fail(n + "needs an answer with an action object");
    ScriptStep st;
    st.answer = s["answer"].dump(-1, ' ', false, json::error_handler_t::replace);
    if (s.contains("expect")) {
      const json& e = s["expect"];
      if (!e.is_object()) return base::fail(n + "expect must be an object");
      for (auto [key, dst] : {std::pair{"last_role", &st.expect.last_role}, {"last_contains", &st.expect.last_contains}})
        if (e.contains(key)) {
          if (!e[key].is_string()) return base::fail(n + key + " must be a text");
          *dst = e[key].get<std::string>();
        }
      if (e.contains("picture")) {
        if (!e["picture"].is_boolean()) return base::fail(n + "picture must be true or false");
        st.expect.picture = e["picture"].get<bool>();
      }
      for (auto [key, dst] : {std::pair{"w", &st.expect.w}, {"h", &st.expect.h}})
        if (e.contains(key)) {
          if (!e[key].is_number_integer()) return base::fail(n + key + " must be a number");
          *dst = e[key].get<int64_t>();
        }
    }
    out.push_back(std::move(st));
  }
  return out;
}

// Compacts argv in place: other options move down to slot out, the assistant's are dropped with
// their values. Of "relay --ai-allow u:p --port 1" (argc 5) remains "relay --port 1" (argc 3).
Result<AssistOptions> take_assist_options(int& argc, char** argv) {
  AssistOptions o;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a != "--ai-allow" && a != "--ai-steps-per-hour" && a != "--ai-script" && a != "--ai-upstream") {
      argv[out++] = argv[i];
      continue;
    }
    if (i + 1 >= argc) return base::fail(std::string(a) + " needs a value");
    std::string v = argv[++i];
    if (a == "--ai-allow") {
      // The first colon splits, so "a:b:c" is user "a" and PC ID "b:c"; an empty side is refused.
      auto colon = v.find(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 == v.size())
        return base::fail("--ai-allow wants USER:PCID");
      o.allow.emplace_back(v.substr(0, colon), v.substr(colon + 1));
    } else if (a == "--ai-steps-per-hour") {
      char* end = nullptr;
      unsigned long n = std::strtoul(v.c_str(), &end, 10);
      // strtoul accepts a minus sign and wraps, hence the test for '-'. Trailing text as in "12x"
      // leaves *end non-zero, and an overflow returns ULONG_MAX, which is above the limit.
      if (v.empty() || *end || n == 0 || n > 1'000'000 || v[0] == '-')
        return base::fail("--ai-steps-per-hour wants a positive number");
      o.steps_per_hour = uint32_t(n);
    } else if (a == "--ai-script") {
      std::ifstream f(v, std::ios::binary);
      if (!f) return base::fail("--ai-script: cannot read " + v);
      std::stringstream ss;
      ss << f.rdbuf();
      auto s = parse_script(ss.str());
      if (!s) return std::unexpected(s.error());
      o.script = std::move(*s);
    } else {
      if (!v.starts_with("https://") && !v.starts_with("http://")) return base::fail("--ai-upstream wants an https:// URL");
      o.upstream = v;
    }
  }
  argc = out;
  argv[argc] = nullptr;
  return o;
}

bool is_assist_api_path(std::string_view path) { return path == kAllowed || path == kStep || path == kLog; }

AssistApi::AssistApi(AssistOptions opt, AssistLimits limits, Clock clock, Upstream upstream)
    : opt_(std::move(opt)),
      lim_(limits),
      clock_(clock ? std::move(clock) : Clock(wall_seconds)),
      upstream_(upstream ? std::move(upstream) : Upstream(post_upstream)) {}

// True when the pair is configured, or when the user is an admin member of the organisation that
// owns the device. Configured pairs are tried first and need no database; if the store cannot be
// opened, the answer is no. It runs outside mu_, as opt_ stays unchanged after construction.
bool AssistApi::allowed(const std::string& user, const std::string& id, const std::filesystem::path& db_file) const {
  for (const auto& [u, pc] : opt_.allow)
    if (u == user && pc == id) return true;
  auto db = orgdb::open_db(db_file, "assistant store");
  if (!db) return false;
  Q q(*db,
      "SELECT 1 FROM org_devices d JOIN org_members m ON m.org=d.org WHERE d.vnid=? AND m.handle=? AND m.admin<>0");
  bool yes = q.bind(1, id).bind(2, user).row();  // no organisation tables: nobody is an admin
  sqlite3_close(*db);
  return yes;
}

ApiResponse AssistApi::handle(const ApiRequest& req, const TokenLookup& users, const std::filesystem::path& db_file) {
  auto token = bearer_token(req.authorization);
  std::optional<std::string> user = token ? users(*token) : std::nullopt;
  if (!user) return fail(401, "nicht angemeldet");
  std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));
  if (path == kAllowed) {
    if (req.method != "GET") return fail(405, "method not allowed");
    auto id = id_from_query(req.target);
    if (!id || !valid_id(*id)) return bad("id is missing");
    bool yes = allowed(*user, *id, db_file);
    return reply(200, {{"allowed", yes},
                       {"reason", yes ? "admin of the organisation that owns the PC"
                                      : "only admins of the organisation that owns the PC"}});
  }
  if (req.method != "POST") return fail(405, "method not allowed");
  // A path other than allowed or step lands in log(), so the caller must route here only what
  // is_assist_api_path() accepts.
  return path == kStep ? step(*user, req.body, db_file) : log(*user, req.body, db_file);
}

ApiResponse AssistApi::step(const std::string& user, const std::string& body, const std::filesystem::path& db_file) {
  if (body.size() > lim_.max_body) return bad("body too large");
  json j = parse(body);
  if (!j.is_object()) return bad("body is not a JSON object");
  if (!j.contains("id") || !j["id"].is_string() || !valid_id(j["id"].get<std::string>())) return bad("id is missing");
  std::string id = j["id"].get<std::string>();
  if (!allowed(user, id, db_file)) return fail(403, "the assistant is not allowed on this PC");
  if (auto why = step_refusal(j, lim_)) return bad(*why);

  std::optional<ScriptStep> scripted;
  {
    // Guards steps_ and script_pos_. The block ends before the upstream call, which may take up to
    // two minutes by default, so a slow step does not hold up the others.
    std::lock_guard lk(mu_);
    int64_t now = clock_();
    auto& times = steps_[user];
    // Sliding window of one hour: at now = 10,000 a step at 6,400 is dropped and one at 6,401
    // still counts. With the default of 120, the 121st step within an hour gets 429 and is not
    // recorded.
    std::erase_if(times, [&](int64_t t) { return t <= now - 3600; });
    if (times.size() >= opt_.steps_per_hour) return fail(429, "too many assistant steps in the last hour");
    // Counted before the answer is known, so a script mismatch or an upstream failure uses up
    // quota too.
    times.push_back(now);
    if (opt_.script) {
      // Each user and PC pair walks the script separately, starting at 0. The position advances
      // only on a match, so after a mismatch the same script step is compared with the next
      // request.
      std::size_t& pos = script_pos_[{user, id}];
      if (pos >= opt_.script->size()) return fail(500, "ai script has no more answers");
      if (auto why = expect_mismatch((*opt_.script)[pos].expect, j))
        return fail(500, "ai script step " + std::to_string(pos + 1) + ": " + *why);
      scripted = (*opt_.script)[pos++];
    }
  }
  if (scripted) return {200, scripted->answer};
  if (!opt_.upstream) return fail(503, "assistant service not configured");

  // Only the fields of the form travel on, so nothing else of the caller reaches the operator's endpoint.
  json fwd = {{"h", j["h"]}, {"history", j["history"]}, {"id", id}, {"image", j["image"]}, {"info", j["info"]}, {"w", j["w"]}};
  auto r = upstream_(*opt_.upstream, fwd.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!r) return fail(502, "assistant service unreachable: " + r.error().text());
  if (r->first != 200) return fail(502, "assistant service answered " + std::to_string(r->first));
  // The answer is parsed and written anew, so the viewer gets only an object with an action
  // object; anything else becomes 502.
  json a = parse(r->second);
  if (!is_step_answer(a)) return fail(502, "assistant service gave no action");
  return {200, a.dump(-1, ' ', false, json::error_handler_t::replace)};
}

ApiResponse AssistApi::log(const std::string& user, const std::string& body, const std::filesystem::path& db_file) {
  if (body.size() > kMaxLogBody) return bad("body too large");
  json j = parse(body);
  if (!j.is_object()) return bad("body is not a JSON object");
  if (!j.contains("id") || !j["id"].is_string() || !valid_id(j["id"].get<std::string>())) return bad("id is missing");
  if (!j.contains("what") || !j["what"].is_string()) return bad("what is missing");
  std::string what = j["what"].get<std::string>();
  if (what != "ask" && what != "approve" && what != "deny") return bad("what must be ask, approve or deny");
  if (!j.contains("text") || !j["text"].is_string()) return bad("text is missing");
  std::string text = j["text"].get<std::string>();
  if (orgdb::chars(text) > lim_.max_log_text) return bad("text too long");

  auto db = orgdb::open_db(db_file, "assistant store");
  if (!db) return fail(500, "assistant store failed");
  struct Close {
    sqlite3* db;
    ~Close() { sqlite3_close(db); }
  } close{*db};
  if (!orgdb::run_schema(*db,
                         "CREATE TABLE IF NOT EXISTS ai_log(seq INTEGER PRIMARY KEY AUTOINCREMENT, user TEXT NOT NULL,"
                         " id TEXT NOT NULL, what TEXT NOT NULL, text TEXT NOT NULL, time INTEGER NOT NULL);",
                         "assistant store"))
    return fail(500, "assistant store failed");
  if (!Q(*db, "INSERT INTO ai_log(user,id,what,text,time) VALUES(?,?,?,?,?)")
           .bind(1, user)
           .bind(2, j["id"].get<std::string>())
           .bind(3, what)
           .bind(4, text)
           .bind(5, clock_())
           .run())
    return fail(500, "assistant store failed");
  return orgreply::ok();
}

namespace {
// Starts with default options: no configured pairs, no script, no upstream, so a permitted step
// gets 503 until configure_assist_api() has supplied a source of answers.
std::unique_ptr<AssistApi>& instance() {
  static std::unique_ptr<AssistApi> api = std::make_unique<AssistApi>();
  return api;
}
}  // namespace

AssistApi& assist_api() { return *instance(); }
// Destroys the previous instance, so a reference taken earlier from assist_api() dangles; the swap
// itself takes no lock.
void configure_assist_api(AssistOptions opt) { instance() = std::make_unique<AssistApi>(std::move(opt)); }

}  // namespace relay
