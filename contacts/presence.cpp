/*
 * Polls the relay for the online state of the watched IDs and keeps the answers in an OnlineWatch
 * shared between threads. set_ids replaces the IDs to ask for, copy_states hands out a snapshot,
 * and the thread begun by start runs poll_loop, which calls poll_once in each cycle. Wanted IDs
 * and states have a mutex each, held only for a copy or a merge and not during the request, so
 * callers do not wait for the network.
 */
#include "contacts/presence.hpp"

#include <set>
#include <system_error>
#include <thread>

#include "base/utf8.hpp"
#include "contacts/json_source.hpp"
#include "net/account_session.hpp"
#include "net/http_api.hpp"

namespace presence {

using friends::impl::Form;
using friends::impl::TextSource;

namespace {

Status read_presence(TextSource& s, Presence& p) {
  if (s.form() != Form::Object) return std::unexpected(s.type_error("struct Presence"));
  std::set<std::string> seen;
  return s.object([&](std::string_view key) -> Status {
    // Unknown keys leave before the duplicate check, so they may repeat. A known key that is
    // missing keeps its default in `p`.
    if (key != "online" && key != "name" && key != "seen") return s.skip();
    if (!seen.insert(std::string(key)).second)
      return std::unexpected(s.key_error("duplicate field `" + std::string(key) + "`"));
    if (key == "online") {
      auto v = s.flag();
      if (!v) return std::unexpected(v.error());
      p.online = *v;
    } else if (key == "name") {
      auto v = s.text();
      if (!v) return std::unexpected(v.error());
      p.name = std::move(*v);
    } else {
      auto v = s.u64();
      if (!v) return std::unexpected(v.error());
      p.seen = *v;
    }
    return base::ok();
  });
}

}  // namespace

Result<States> read_online_reply(std::string_view text) {
  TextSource s(text);
  if (s.form() != Form::Object) return std::unexpected(s.type_error("struct OnlineReply"));
  States out;
  bool have_ids = false;
  auto st = s.object([&](std::string_view key) -> Status {
    if (key != "ids") return s.skip();
    if (have_ids) return std::unexpected(s.key_error("duplicate field `ids`"));
    have_ids = true;
    if (s.form() != Form::Object) return std::unexpected(s.type_error("a map"));
    std::set<std::string> ids;
    return s.object([&](std::string_view id) -> Status {
      if (!ids.insert(std::string(id)).second)
        return std::unexpected(s.key_error("duplicate key `" + std::string(id) + "`"));
      Presence p;
      if (auto r = read_presence(s, p); !r) return r;
      out[std::string(id)] = std::move(p);
      return base::ok();
    });
  });
  if (!st) return std::unexpected(st.error());
  // Checked before the missing `ids`, so trailing text is the error reported when both apply.
  if (auto f = s.finish(); !f) return std::unexpected(f.error());
  if (!have_ids) return std::unexpected(s.error("missing field `ids`"));
  return out;
}

std::string online_url(std::string_view relay_url, const std::vector<std::string>& ids) {
  std::string list;
  for (size_t i = 0; i < ids.size() && i < kMaxIds; ++i) {
    // The comma is added outside the encoding so that it stays a plain separator: a, b, c gives
    // "a,b,c".
    if (i) list += ',';
    list += account::query_encode(ids[i]);
  }
  return account::relay_http_base(relay_url) + "/online?ids=" + list;
}

void OnlineWatch::set_ids(std::vector<std::string> ids) {
  std::lock_guard lock(wanted_mu);
  wanted = std::move(ids);
}

States OnlineWatch::copy_states() const {
  std::lock_guard lock(states_mu);
  return states;
}

Status poll_once(OnlineWatch& watch, const PollDeps& deps) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(watch.wanted_mu);
    // Copied so that the lock is free before the request; IDs set meanwhile count from the next
    // cycle.
    ids = watch.wanted;
  }
  if (ids.empty()) return base::ok();
  std::optional<std::string> token = deps.token ? deps.token() : std::nullopt;
  // An empty token is treated as signed out: the request goes out without one.
  if (token && token->empty()) token.reset();
  const std::string url = online_url(watch.relay_url, ids);
  account::HttpOptions opt;
  opt.connect_timeout = deps.connect_timeout;
  opt.total_timeout = deps.total_timeout;
  auto r = account::send_request(url, token ? std::optional<std::string_view>(*token) : std::nullopt, std::nullopt, opt);
  if (!r) return base::fail(url + ": " + r.error().text());
  if (r->status != 200) return base::fail(url + ": HTTP " + std::to_string(r->status));
  auto reply = read_online_reply(r->body);
  if (!reply) return base::fail("Antwort: " + reply.error().text());
  std::lock_guard lock(watch.states_mu);
  // Merged ID by ID instead of replacing the map, so an ID missing from this reply keeps its last
  // known state.
  for (auto& [id, p] : *reply) watch.states[id] = std::move(p);
  return base::ok();
}

PollDeps real_poll_deps() {
  PollDeps d;
  // poll_once calls this in each cycle that has IDs to ask for, so the token is not fixed when the
  // thread starts.
  d.token = []() -> std::optional<std::string> {
    auto s = account::load_session();
    if (!s) return std::nullopt;
    return std::string(base::trim_unicode(s->token));
  };
  d.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  return d;
}

void poll_loop(std::shared_ptr<OnlineWatch> watch, const PollDeps& deps) {
  for (;;) {
    // Asked once per cycle, before the poll; without a `stop` the loop runs for good. `sleep` has
    // no such test and must be set.
    if (deps.stop && deps.stop()) return;
    (void)poll_once(*watch, deps);  // a failed cycle is not shown
    deps.sleep(std::chrono::seconds(5));
  }
}

void start(const std::shared_ptr<OnlineWatch>& watch, PollDeps deps) {
  if (watch->started.exchange(true)) return;
  try {
    // The thread holds its own shared_ptr, so the watch outlives the caller's handle.
    std::thread([watch, deps = std::move(deps)] { poll_loop(watch, deps); }).detach();
  } catch (const std::system_error&) {
    // No thread came up, so the flag is given back and a later call can try again.
    watch->started.store(false);
  }
}

}  // namespace presence
