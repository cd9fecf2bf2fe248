/*
 * Sends a feedback message to the relay's host and reports progress through a process-wide state
 * and text. The form calls start, which rejects blank text, sets the state to sending and launches
 * send on a detached thread. That thread makes one request and leaves the final state with its
 * text.
 */
#include "account/feedback.hpp"

#include <thread>

#include "app/program_info.hpp"
#include "app/i18n.hpp"
#include "app/json_access.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "net/http_api.hpp"

namespace feedback {

namespace {

// Counts code points, not bytes, so "ä" counts as one and is never cut in half.
std::string first_chars(std::string_view s, size_t n) {
  auto cps = base::utf8_decode(s);
  if (cps.size() > n) cps.resize(n);
  return base::utf8_encode(cps);
}

}  // namespace

std::atomic<uint8_t>& state() {
  static std::atomic<uint8_t> s{0};
  return s;
}

app_core::Locked<std::string>& text() {
  static app_core::Locked<std::string> t;
  return t;
}

// Takes what follows the last space. Without a space, rfind gives npos, adding 1 wraps to 0 and
// the whole line is returned.
std::string program_version() {
  std::string_view v = main::kVersionLine;
  return std::string(v.substr(v.rfind(' ') + 1));
}

std::string feedback_url(std::string_view relay_url) {
  if (auto env = base::env("VN_FEEDBACK_URL")) return *env;
  std::string_view rest = relay_url;
  std::string scheme = "https";
  if (rest.starts_with("ws://")) {
    scheme = "http";
    rest.remove_prefix(5);
  } else if (rest.starts_with("wss://")) {
    rest.remove_prefix(6);
  }
  return scheme + "://" + std::string(rest.substr(0, rest.find('/'))) + "/vn-feedback";
}

std::string body(const Message& m) {
  auto field = [](std::string_view key, std::string_view value) {
    return "\"" + std::string(key) + "\":\"" + main::json_escape(value) + "\"";
  };
  std::string text(base::trim_unicode(first_chars(m.text, 4000)));
  std::string contact(base::trim_unicode(first_chars(m.contact, 200)));
  return "{" + field("kind", m.error_report ? "fehler" : "idee") + "," + field("text", text) + "," +
         field("contact", contact) + "," + field("version", m.version) + "," + field("id", m.id) + "," +
         field("device", m.device) + "," + field("os", "Linux") + "}";
}

void send(std::string url, std::string body_text) {
  account::HttpOptions opt;
  // A relay that never answers would otherwise keep the form in "sending" for ever.
  opt.connect_timeout = std::chrono::seconds(10);
  opt.total_timeout = std::chrono::seconds(30);
  auto reply = account::post_json(url, body_text, opt);
  std::string out;
  // Failure is the default; only a 200 changes it, so even a 204 is reported as "Server sagt 204".
  uint8_t s = 3;
  if (!reply) {
    out = i18n::tr_fmt("Nicht erreichbar: {}", i18n::unreachable_detail(reply.error().text()));
  } else if (reply->status >= 400) {
    out = i18n::tr_fmt("Nicht erreichbar: {}", "HTTP " + std::to_string(reply->status));
  } else if (reply->status == 200) {
    s = 2;
    out = std::string(i18n::tr_literal("Danke - ist angekommen."));
  } else {
    out = "Server sagt " + std::to_string(reply->status);
  }
  state().store(s);
  text().set(std::move(out));
}

bool start(std::string url, const Message& m) {
  if (base::trim_unicode(m.text).empty()) {
    state().store(3);
    text().set(std::string(i18n::tr_literal("Bitte erst etwas hineinschreiben.")));
    return false;
  }
  // Set before the thread exists, since a fast sender's result would otherwise be overwritten with
  // "sending".
  state().store(1);
  text().set(std::string());
  try {
    // The body is built on the calling thread, so the message need not outlive this call.
    std::thread(send, std::move(url), body(m)).detach();
  } catch (const std::system_error&) {
    state().store(3);
    text().set(i18n::tr_fmt("Nicht erreichbar: {}", "no thread"));
    return false;
  }
  return true;
}

}  // namespace feedback
