// The web app as a test sees it: fixture pages served by path from 127.0.0.1, and
// what the pages report back (POST /report/<what>, the body as sent) kept in order.
// The same server under "localhost" is another origin for the pages. In a page,
// {{BASE}} and {{OTHER}} stand for the two origins.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scripted_http.hpp"

namespace testsupport {

// The start of a web app page: the page's colour rgb(18,171,52), report(what, body),
// a "start" report of what the page was given (its URL, OD_NATIVE as JSON,
// OD_EMBEDDED and the token from the fragment), and odAppNotice reporting "notice".
// The page goes on inside its <script>.
inline constexpr const char* kWebAppHead = R"js(<!doctype html><html><body style="margin:0;background:rgb(18,171,52)">
<script>
function report(what, body) { return fetch('{{BASE}}/report/' + what, {method: 'POST', mode: 'no-cors', body: body}); }
var h = location.hash, key = '#od_session=';
report('start', JSON.stringify({url: location.href, native: JSON.stringify(window.OD_NATIVE),
  embedded: window.OD_EMBEDDED === true, token: h.indexOf(key) === 0 ? decodeURIComponent(h.slice(key.length)) : ''}));
window.odAppNotice = function (t, flag) { report('notice', t); };
)js";

// A frame for "{{OTHER}}/frame.html": it tries every way to the top page's bridge
// with an "open" request for https://from-frame.example/, then reports
// "done:" and the ways that did not throw under /report/frame.
inline constexpr const char* kCrossOriginFrame = R"js(<!doctype html><html><body><script>
var t = '{"type":"open","url":"https://from-frame.example/"}', worked = [];
try { window.ipc.postMessage(t); worked.push('ipc'); } catch (e) {}
try { window.webkit.messageHandlers.odipc.postMessage(t); worked.push('handler'); } catch (e) {}
try { parent.ipc.postMessage(t); worked.push('parent-ipc'); } catch (e) {}
try { parent.document.dispatchEvent(new CustomEvent('od-ipc', {detail: t})); worked.push('parent-doc'); } catch (e) {}
try { top.postMessage(t, '*'); } catch (e) {}
fetch('{{BASE}}/report/frame', {method: 'POST', mode: 'no-cors', body: 'done:' + worked.join(',')});
</script></body></html>)js";

class PageServer {
 public:
  // path (without query) -> HTML
  explicit PageServer(std::map<std::string, std::string> pages)
      : pages_(std::move(pages)), http_([this](const SeenRequest& r) { return answer(r); }) {}

  std::string base() const { return "http://127.0.0.1:" + port(); }
  std::string other_origin() const { return "http://localhost:" + port(); }
  std::vector<SeenRequest> requests() const { return http_.requests(); }

  // The bodies reported under /report/<what>, in order of arrival.
  std::vector<std::string> reports(const std::string& what) const {
    std::vector<std::string> out;
    for (const auto& r : http_.requests())
      if (r.method == "POST" && r.target == "/report/" + what) out.push_back(r.body);
    return out;
  }
  // Waits for the first report of `what`.
  std::optional<std::string> wait_report(const std::string& what,
                                         std::chrono::milliseconds limit = std::chrono::seconds(90)) const {
    for (auto end = std::chrono::steady_clock::now() + limit;;) {
      auto r = reports(what);
      if (!r.empty()) return r.front();
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  void queue_script(std::string js) {
    std::lock_guard lk(mu_);
    scripts_.push_back(std::move(js));
  }
  bool scripts_taken() const {
    std::lock_guard lk(mu_);
    return scripts_.empty();
  }
  bool seen_path(const std::string& path) const {
    for (const auto& r : http_.requests())
      if (r.target.substr(0, r.target.find('?')) == path) return true;
    return false;
  }

 private:
  std::string port() const {
    std::string url = http_.relay_url();  // ws://127.0.0.1:PORT/vn/ws
    return url.substr(15, url.find("/vn/") - 15);
  }
  ScriptedAnswer answer(const SeenRequest& r) {
    if (r.method == "POST") return {204, "", false, "text/plain"};
    if (r.target.starts_with("/next")) {
      std::lock_guard lk(mu_);
      std::string js;
      if (!scripts_.empty()) {
        js = std::move(scripts_.front());
        scripts_.pop_front();
      }
      return {200, js, false, "text/plain; charset=utf-8"};
    }
    auto it = pages_.find(r.target.substr(0, r.target.find('?')));
    if (it == pages_.end()) return {404, "", false, "text/plain"};
    std::string page = it->second;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{{BASE}}", base()}, {"{{OTHER}}", other_origin()}}) {
      for (size_t at; (at = page.find(key)) != std::string::npos;) page.replace(at, key.size(), value);
    }
    return {200, page, false, "text/html; charset=utf-8"};
  }

  std::map<std::string, std::string> pages_;
  mutable std::mutex mu_;
  std::deque<std::string> scripts_;
  ScriptedHttp http_;
};

}  // namespace testsupport
