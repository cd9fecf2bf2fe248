/*
 * Turns jobs, events and commands into single lines of text and back, and moves those lines over
 * file descriptors. The parent sends a job_line and later commands; the child answers through
 * emit_event, and the parent collects the answers with read_events. Both reading loops take lines
 * from a LineReader and push what parses into a channel until the input ends or the receiver is
 * gone. The parsers return none instead of throwing, and the loops pass over such lines. Writers
 * share one lock, so events from several threads stay whole lines.
 */
#include "viewer/sesswin_lines.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <cstdio>
#include <mutex>
#include <set>

#include "base/json.hpp"
#include "base/overload.hpp"
#include "base/utf8.hpp"

namespace app_sesswin {
namespace {

using json = nlohmann::json;

constexpr size_t kBufferSize = 8 * 1024;

// Parses one JSON object, refusing a key that occurs twice at its top level.
std::optional<json> parse_object(std::string_view text) {
  // The JSON library accepts repeated keys silently, so the callback watches for them. Keys of the
  // outer object arrive at depth 1: {"a":1,"a":2} is refused, while {"a":{"b":1},"b":2} passes
  // because the inner b is deeper.
  bool duplicate = false;
  std::set<std::string> seen;
  auto cb = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second)
      duplicate = true;
    return true;
  };
  // The last argument turns exceptions off; broken text comes back as a discarded value.
  json j = json::parse(text.begin(), text.end(), cb, false);
  if (j.is_discarded() || duplicate || !j.is_object()) return std::nullopt;
  return j;
}

// JSON text of a string, characters beyond ASCII as UTF-8.
std::string json_text(std::string_view s) {
  // Line breaks inside the text are escaped, so a password or message cannot split the line it
  // travels in. Bytes that are not UTF-8 are replaced, where the default would throw.
  return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Escapes quotes, backslashes, line breaks and tabs, so a message cannot break its log line in
// two; other bytes pass unchanged.
std::string escaped_log(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// One lock for all descriptors, not one for each.
std::mutex& stdout_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

// "12-3 a4" gives "1234". Text without digits gives an empty string, which parse_job refuses.
std::string id_digits(std::string_view id) {
  std::string out;
  for (char c : id)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

std::string job_line(const Job& job) {
  return "{\"id\":" + json_text(job.id) + ",\"password\":" + json_text(job.password) + ",\"ticket\":" + json_text(job.ticket) +
         ",\"token\":" + json_text(job.token) + ",\"lang\":" + json_text(job.lang) + "}\n";
}

std::optional<Job> parse_job(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (!base::is_valid_utf8(line)) return std::nullopt;
  auto j = parse_object(line);
  if (!j || !j->contains("id")) return std::nullopt;
  Job job;
  std::pair<const char*, std::string*> fields[] = {{"id", &job.id},
                                                   {"password", &job.password},
                                                   {"ticket", &job.ticket},
                                                   {"token", &job.token},
                                                   {"lang", &job.lang}};
  // Missing fields stay empty and unknown keys are passed over, but a field that is present with
  // another type, null included, refuses the whole job.
  for (auto& [key, out] : fields) {
    auto it = j->find(key);
    if (it == j->end()) continue;
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  // Reduced to digits before the check, so "abc" is refused just like an empty ID.
  job.id = id_digits(job.id);
  if (job.id.empty()) return std::nullopt;
  return job;
}

// Judged by the ticket alone: a job with neither secret also logs "password".
std::string job_log_form(const Job& job) {
  return "Job { id: " + escaped_log(job.id) + ", auth: \"" + (job.ticket.empty() ? "password" : "ticket") + "\" }";
}

std::string_view event_kind(const Event& e) {
  // Indexed by position in the variant, so the order must follow the alternatives of Event, and
  // the names must match those parse_event_line compares with.
  static constexpr std::string_view kinds[] = {"hwnd", "live", "notice", "failed", "ticket_refused", "ended",
                                               "devices"};
  return kinds[e.index()];
}

std::string event_line(const Event& e) {
  std::string body = "{\"ev\":\"" + std::string(event_kind(e)) + "\"";
  // The last handler takes the events without a value, so Live becomes ODSESS {"ev":"live"}. A new
  // event type with a value would also land there and lose it, unless it gets its own handler.
  std::visit(base::Overload{[&](const ev::Hwnd& h) { body += ",\"v\":" + std::to_string(h.handle); },
                            [&](const ev::Notice& n) { body += ",\"v\":" + json_text(n.text); },
                            [&](const ev::Failed& f) { body += ",\"v\":" + json_text(f.text); },
                            [&](const ev::Ended& d) { body += ",\"v\":" + json_text(d.text); },
                            [](const auto&) {}},
             e);
  return std::string(kEventPrefix) + body + "}\n";
}

std::optional<Event> parse_event_line(std::string_view line) {
  // The child's standard output may carry other text as well; the prefix is what marks a line as
  // an event.
  if (line.size() < kEventPrefix.size() || !line.starts_with(kEventPrefix)) return std::nullopt;
  auto j = parse_object(line.substr(kEventPrefix.size()));
  if (!j) return std::nullopt;
  auto ev = j->find("ev");
  if (ev == j->end() || !ev->is_string()) return std::nullopt;
  const std::string kind = ev->get<std::string>();
  auto v = j->find("v");
  bool has_v = v != j->end();
  auto text = [&]() -> std::optional<std::string> {
    if (!has_v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  };
  if (kind == "live" || kind == "ticket_refused" || kind == "devices") {
    // A null "v" counts as absent; any other value refuses the line.
    if (has_v && !v->is_null()) return std::nullopt;
    if (kind == "live") return ev::Live{};
    if (kind == "devices") return ev::ShowDevices{};
    return ev::TicketRefused{};
  }
  if (kind == "hwnd") {
    if (!has_v || !v->is_number_integer()) return std::nullopt;
    // The parser stores integers without a minus sign as unsigned, so the range is checked before
    // the cast: 9223372036854775808 is one too many and refused. -5 takes the signed path below.
    if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      if (u > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return ev::Hwnd{int64_t(u)};
    }
    return ev::Hwnd{v->get<int64_t>()};
  }
  // The remaining kinds all need a text; an unknown kind ends in none with or without one.
  auto t = text();
  if (!t) return std::nullopt;
  if (kind == "notice") return ev::Notice{*t};
  if (kind == "failed") return ev::Failed{*t};
  if (kind == "ended") return ev::Ended{*t};
  return std::nullopt;
}

std::string event_log_form(const Event& e) {
  // There is no catch-all handler here, so a new event type does not compile until it has a log
  // form.
  return std::visit(base::Overload{[](const ev::Hwnd& h) { return "Hwnd(" + std::to_string(h.handle) + ")"; },
                                   [](const ev::Live&) { return std::string("Live"); },
                                   [](const ev::Notice& n) { return "Notice(" + escaped_log(n.text) + ")"; },
                                   [](const ev::Failed& f) { return "Failed(" + escaped_log(f.text) + ")"; },
                                   [](const ev::TicketRefused&) { return std::string("TicketRefused"); },
                                   [](const ev::Ended& d) { return "Ended(" + escaped_log(d.text) + ")"; },
                                   [](const ev::ShowDevices&) { return std::string("ShowDevices"); }},
                    e);
}

std::optional<WindowCommand> parse_command(std::string_view line) {
  // Only the ends are trimmed and case matters: " focus\r\n" is Focus, "Focus" is none.
  std::string_view t = line;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  if (t == "focus") return WindowCommand::Focus;
  if (t == "close") return WindowCommand::Close;
  return std::nullopt;
}

std::optional<std::string> LineReader::next() {
  // Each round first serves a complete line from the buffer, and reads only when there is none.
  // One read can therefore supply several calls.
  for (;;) {
    if (auto at = buffer_.find('\n'); at != std::string::npos) {
      std::string line = buffer_.substr(0, at + 1);
      buffer_.erase(0, at + 1);
      // The limit includes the line break: 65536 bytes pass, 65537 come back empty. A set
      // skipping_ is cleared here, because this break ends the overlong line and the next bytes
      // start a new one.
      if (std::exchange(skipping_, false) || line.size() > kMaxLine) return std::string();
      return line;
    }
    if (buffer_.size() > kMaxLine) {
      // Too long to be one of ours: its bytes go, it comes back as one empty line.
      buffer_.clear();
      skipping_ = true;
    }
    if (eof_) {
      if (std::exchange(skipping_, false)) return std::string();
      if (buffer_.empty()) return std::nullopt;
      return std::exchange(buffer_, {});
    }
    char chunk[kBufferSize];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // An error ends the reading at once; an unfinished line in the buffer is not handed out.
    if (n < 0) return std::nullopt;
    if (n == 0) {
      // Another round, so that a last line without a line break is still served.
      eof_ = true;
      continue;
    }
    buffer_.append(chunk, size_t(n));
  }
}

void emit_event_to(int fd, const Event& e) {
  std::string line = event_line(e);
  std::lock_guard lk(stdout_lock());
  // write goes past the stdio buffer, so text still waiting there has to leave first or the event
  // would overtake it.
  if (fd == STDOUT_FILENO) std::fflush(stdout);
  // A pipe may take only part of the line; the lock is held until the rest is out, so no other
  // event gets in between.
  for (size_t off = 0; off < line.size();) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the parent is gone: nobody to tell
    off += size_t(n);
  }
}

namespace {
// Atomic, because one thread may switch the output while another emits. emit_event loads it once
// per event, so a line is not split between two descriptors.
std::atomic<int> event_fd{STDOUT_FILENO};
}  // namespace

void set_event_output(int fd) { event_fd.store(fd); }

void emit_event(const Event& e) { emit_event_to(event_fd.load(), e); }

void read_events(base::Sender<Event> sender, int fd) {
  LineReader reader(fd);
  while (auto line = reader.next()) {
    // Bytes that are not UTF-8 end the reading for good, unlike a line that is merely no event,
    // which is skipped.
    if (!base::is_valid_utf8(*line)) break;
    std::string_view l = *line;
    if (l.ends_with('\n')) l.remove_suffix(1);
    if (l.ends_with('\r')) l.remove_suffix(1);
    auto e = parse_event_line(l);
    if (!e) continue;
    if (!sender.send(std::move(*e))) break;
  }
  ::close(fd);
  // Dropped only after the loop, so the receiver sees the channel closed once the last event has
  // been sent. supervise_children then sets events_closed and need not sit out the 2 s.
  sender = {};
}

// Needs the same LineReader that read the job line, since its buffer may already hold commands
// that arrived in the same read.
void read_commands(base::Sender<WindowCommand> sender, LineReader& input) {
  for (;;) {
    auto line = input.next();
    // A child whose parent has gone is thus told to close even though no "close" line came.
    if (!line) {
      (void)sender.send(WindowCommand::Close);
      return;
    }
    auto c = parse_command(*line);
    if (c && !sender.send(*c)) return;
  }
}

}  // namespace app_sesswin
