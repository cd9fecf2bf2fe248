/*
 * Runs the assistant of one partner PC between the technician, the relay and that PC. The
 * installed factory makes an assistant and starts check_allowed; once that sets Yes, ask starts
 * one run thread, whose steps come back here through host_operation and call_host. The view is
 * shared under its own mutex and the approval sender under approval_mu_, and neither is held while
 * waiting. An answer or a stop wakes a waiting question by taking that sender out of its slot.
 * Relay calls, clock and sleep go through env.
 */
#include "assist/corvo.hpp"

#include <thread>

#include "assist/step_loop.hpp"

#include "assist/texts.hpp"
#include "app/logs.hpp"
#include "base/json.hpp"
#include "net/http_api.hpp"

namespace assist {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kHostWait = 120s;
constexpr auto kAnswerPoll = 100ms;
constexpr auto kApprovalSlice = 200ms;
constexpr size_t kLogTextChars = 900;
constexpr size_t kWritePreviewChars = 1500;

// Bytes that are not valid UTF-8 become the replacement character; the default handler of dump
// would throw on them.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string text_of(const json& j, const char* key, std::string fallback = {}) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : fallback;
}

// Works byte by byte, so a slash (0x2F) gives the digits 2 and 15 and is written %2F.
std::string percent_encoded(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

uint32_t next_request_id() {
  static std::atomic<uint32_t> counter{0};
  return counter.fetch_add(1) + 1;
}

// The assistant the session window made last; the global log record goes to its partner.
std::mutex g_current_mu;
std::weak_ptr<CorvoAssistant> g_current;

void post_on_thread(const std::string& url, const std::string& token, const std::string& path, const std::string& body) {
  std::thread([url, token, path, body] { (void)account::relay_api_call(url, path, token, body); }).detach();
}

}  // namespace

CorvoAssistant::CorvoAssistant(std::string relay_url_, std::string token_, std::string partner_id,
                               std::shared_ptr<app_core::HostState> shared_, CorvoEnv env_)
    : relay_url(std::move(relay_url_)),
      token(std::move(token_)),
      shared(std::move(shared_)),
      env(std::move(env_)),
      partner_id_(std::move(partner_id)) {
  // An empty hook gets its real counterpart here; vk_for_name has none and stays empty, which
  // press_keys treats as an unknown key.
  if (!env.now) env.now = [] { return std::chrono::steady_clock::now(); };
  if (!env.sleep) env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!env.post) env.post = post_on_thread;
  if (!env.step)
    env.step = [](const std::string& url, const std::string& token, const std::string& path, const std::string& body) {
      account::HttpOptions opt;
      opt.keep_error_body = true;
      opt.total_timeout = std::chrono::milliseconds(150'000);
      return account::relay_api_call(url, path, token, body, opt);
    };
  if (!env.get)
    env.get = [](const std::string& url, const std::string& token, const std::string& path) {
      return account::relay_api_call(url, path, token, std::nullopt);
    };
  if (!env.log) env.log = main::capture_log;
}

AssistantState CorvoAssistant::state() const {
  std::lock_guard lk(view.mu);
  AssistantState s;
  s.busy = view.running;
  s.status = view.status;
  s.allowed = view.allowed == Allowed::Yes;
  s.allow_session = view.allow_session;
  if (view.pending) {
    s.pending_approval = view.pending->op;
    s.pending_text = view.pending->text;
  }
  for (const auto& l : view.log) {
    const char* who = l.kind == AssistLogKind::User     ? "user"
                      : l.kind == AssistLogKind::Reply  ? "assistant"
                      : l.kind == AssistLogKind::Action ? "action"
                      : l.kind == AssistLogKind::Output ? "output"
                                                         : "alert";
    s.conversation.emplace_back(who, l.text);
  }
  return s;
}

// A lost session counts as a stop: no shared state, or live at 0, ends the waits and the run just
// as the flag does.
bool CorvoAssistant::stopping() const {
  return stop_flag.load() || !shared || shared->live.load() == 0;
}

void CorvoAssistant::stop() {
  // The flag goes first, so a question opened after the swap below, which gets no message from
  // here, still ends at its next stopping check.
  stop_flag.store(true);
  std::optional<base::Sender<uint8_t>> tx;
  {
    std::lock_guard lk(approval_mu_);
    tx.swap(approval_);
  }
  if (tx) (void)tx->send(0);
}

// Of two answers, or an answer and a stop, only the one that swaps the sender out gets to send;
// the other finds the slot empty.
void CorvoAssistant::answer_approval(bool approve, bool allow_all) {
  // allow_all counts only together with an approval, and it is stored before the sender wakes the
  // run.
  if (approve && allow_all) {
    std::lock_guard lk(view.mu);
    view.allow_session = true;
  }
  std::optional<base::Sender<uint8_t>> tx;
  {
    std::lock_guard lk(approval_mu_);
    tx.swap(approval_);
  }
  if (tx) (void)tx->send(approve ? 1 : 0);
}

void CorvoAssistant::ask(std::string message) {
  {
    // The test and the setting of running share one lock, so two messages at once cannot start two
    // runs.
    std::lock_guard lk(view.mu);
    if (view.allowed != Allowed::Yes) return;
    view.history.push_back({"user", message});
    view.push_log_locked(AssistLogKind::User, message);
    if (view.running) return;  // the running loop sends it with its next step
    view.running = true;
    view.status = std::string(text("ai.thinking"));
  }
  // Cleared before the thread starts, or the flag of an earlier stop would end the new run at its
  // first step.
  stop_flag.store(false);
  std::thread([self = shared_from_this()] { app_assist::run_assistant(self); }).detach();
}

base::Receiver<uint8_t> CorvoAssistant::open_question() {
  auto [tx, rx] = base::channel<uint8_t>();
  std::lock_guard lk(approval_mu_);
  approval_ = std::move(tx);  // a sender of an older question is dropped here
  return std::move(rx);
}

// Sends the request under a fresh id and polls ai_answers for that id every 100 ms, about 1200
// times before the 120 s are up. An answer that has arrived is taken before the stop and the
// deadline are looked at.
std::string call_host(CorvoAssistant& a, std::string_view request_json) {
  uint32_t id = next_request_id();
  if (a.shared) a.shared->send_msg(proto::AiReq{id, std::string(request_json)});
  auto deadline = a.env.now() + kHostWait;
  for (;;) {
    std::optional<std::string> body;
    if (a.shared)
      a.shared->ai_answers.with([&](app_core::AiAnswers& m) {
        if (auto it = m.find(id); it != m.end()) body = std::move(it->second), m.erase(it);
      });
    if (body) {
      json j = json::parse(*body, nullptr, false);
      // Only a JSON true counts as success; an unreadable body gives "ERROR: no answer".
      if (j.is_object() && j.contains("ok") && j["ok"] == true) return text_of(j, "text");
      return "ERROR: " + text_of(j, "error", "no answer");
    }
    if (a.stopping()) return "stopped";
    if (a.env.now() >= deadline) return "ERROR: the PC did not answer in time";
    a.env.sleep(kAnswerPoll);
  }
}

std::string approval_text(std::string_view type, std::string_view action_json) {
  json j = json::parse(action_json, nullptr, false);
  if (type == "shell") return "[" + text_of(j, "shell", "powershell") + "] " + text_of(j, "command");
  std::string content = text_of(j, "content");
  std::string preview = first_chars(content, kWritePreviewChars);
  // first_chars returns a prefix, so a smaller byte size means it was cut: 1501 characters show
  // 1500 and then the mark on a line of its own.
  return text_of(j, "path") + "\n---\n" + preview + (preview.size() < content.size() ? "\n…" : "");
}

void post_log(CorvoAssistant& a, std::string_view what, std::string_view text) {
  json rec = {{"id", a.partner_id()}, {"text", first_chars(text, kLogTextChars)}, {"what", what}};
  a.env.post(a.relay_url, a.token, "ai/log", dump(rec));
}

std::string host_operation(CorvoAssistant& a, std::string_view type, std::string_view action_json) {
  json req = json::parse(action_json, nullptr, false);
  if (!req.is_object()) req = json::object();
  // Replaces any op the action carries, so the operation sent is the one tested for approval
  // below.
  req["op"] = type;
  std::string body = dump(req);
  if (type != "shell" && type != "write_file") return call_host(a, body);

  std::string question = approval_text(type, action_json);
  bool auto_ok;
  {
    std::lock_guard lk(a.view.mu);
    auto_ok = a.view.allow_session;
  }
  if (auto_ok) {
    post_log(a, "approve", std::string(type) + " (auto): " + question);
    return call_host(a, body);
  }
  // The sender is in its slot before the view shows the question; the other way round, a quick
  // answer would find no sender and be lost.
  auto rx = a.open_question();
  {
    std::lock_guard lk(a.view.mu);
    a.view.pending = PendingApproval{std::string(type), question};
    a.view.status = std::string(text("ai.waiting_ok"));
  }
  bool allowed = false;
  // The 200 ms slices let the wait notice a stop or an ended session. A closed channel, like a
  // stop, leaves allowed at false.
  for (;;) {
    base::RecvStatus st{};
    auto byte = rx.recv_timeout(kApprovalSlice, &st);
    if (byte) {
      allowed = (*byte & 1) != 0;
      break;
    }
    if (st == base::RecvStatus::Closed) break;
    if (a.stopping()) break;
  }
  {
    std::lock_guard lk(a.view.mu);
    a.view.pending.reset();
  }
  post_log(a, allowed ? "approve" : "deny", std::string(type) + ": " + question);
  if (allowed) return call_host(a, body);
  a.view.push_log(AssistLogKind::Alert, std::string(text("ai.denied")));
  return std::string(kDeniedResult);
}

void install_corvo(CorvoEnv env) {
  assistant_factory() = [env](const std::string& partner_id, const std::string& token,
                              std::shared_ptr<app_core::HostState> shared) -> std::shared_ptr<Assistant> {
    if (!shared) return nullptr;
    std::string url = shared->relay_url;
    auto a = std::make_shared<CorvoAssistant>(url, token, partner_id, std::move(shared), env);
    {
      std::lock_guard lk(g_current_mu);
      g_current = a;
    }
    std::thread([a] { app_assist::check_allowed(a); }).detach();
    return a;
  };
}

void post_log(const std::string& kind, const std::vector<std::string>& texts) {
  // The strong reference lets the lock go before the post and keeps the assistant alive during it.
  std::shared_ptr<CorvoAssistant> a;
  {
    std::lock_guard lk(g_current_mu);
    a = g_current.lock();
  }
  if (!a) return;
  std::string joined;
  for (const auto& t : texts) joined += (joined.empty() ? "" : "\n") + t;
  post_log(*a, kind, joined);
}

}  // namespace assist

namespace app_assist {

using nlohmann::json;

// Ends in Yes only for status 200 with allowed as JSON true; a failed call gives No with the
// reason offline, status 403 gives No with http-403. ask discards messages while the state is
// Unknown or No.
void check_allowed(const std::shared_ptr<assist::CorvoAssistant>& a) {
  auto r = a->env.get(a->relay_url, a->token, "ai/allowed?id=" + assist::percent_encoded(a->partner_id()));
  bool yes = false;
  std::string reason;
  if (!r) {
    reason = "offline";
  } else if (r->status == 200) {
    json j = json::parse(r->body, nullptr, false);
    yes = j.is_object() && j.contains("allowed") && j["allowed"] == true;
    if (j.is_object() && j.contains("reason") && j["reason"].is_string()) reason = j["reason"].get<std::string>();
  } else {
    reason = "http-" + std::to_string(r->status);
  }
  std::lock_guard lk(a->view.mu);
  a->view.allowed = yes ? assist::Allowed::Yes : assist::Allowed::No;
  a->view.reason = reason;
  a->env.log(std::string("assistant: allowed=") + (yes ? "true" : "false") + " (" + reason + ")");
}

}  // namespace app_assist
