// The lines between the main window and a session-window child: the job line and
// the command lines on the child's standard input, the "ODSESS " event lines on
// its standard output. Everything read here comes from another process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.hpp"

namespace app_sesswin {

struct Job {
  std::string id, password, ticket, token, lang;
  bool operator==(const Job&) const = default;
};

namespace ev {
struct Hwnd { int64_t handle = 0; bool operator==(const Hwnd&) const = default; };
struct Live { bool operator==(const Live&) const = default; };
struct Notice { std::string text; bool operator==(const Notice&) const = default; };
struct Failed { std::string text; bool operator==(const Failed&) const = default; };
struct TicketRefused { bool operator==(const TicketRefused&) const = default; };
struct Ended { std::string text; bool operator==(const Ended&) const = default; };
// The user left the session for the device list: the main window shows it.
struct ShowDevices { bool operator==(const ShowDevices&) const = default; };
}  // namespace ev
using Event = std::variant<ev::Hwnd, ev::Live, ev::Notice, ev::Failed, ev::TicketRefused, ev::Ended, ev::ShowDevices>;

enum class WindowCommand : uint8_t { Focus, Close };

inline constexpr std::string_view kEventPrefix = "ODSESS ";

// The ASCII digits of an ID, in order.
std::string id_digits(std::string_view id);

// Compact JSON with the keys in declared order, and "\n".
std::string job_line(const Job& job);
// None for an invalid line, a duplicate key, a non-string value, no `id` or an ID without digits.
// The ID comes back as its digits.
std::optional<Job> parse_job(std::string_view line);
// `Job { id: "…", auth: "password" }`: never a secret.
std::string job_log_form(const Job& job);

// "ODSESS " + JSON + "\n".
std::string event_line(const Event& e);
// The event of one line without its line end; none for any other line.
std::optional<Event> parse_event_line(std::string_view line);
// `Live`, `Failed("…")`, `Hwnd(-5)`.
std::string event_log_form(const Event& e);
std::string_view event_kind(const Event& e);

// "focus" or "close" with blanks around them; none for anything else.
std::optional<WindowCommand> parse_command(std::string_view line);

// Lines from a file descriptor through an 8 KiB buffer; what follows a line stays
// for the next call.
class LineReader {
 public:
  // No line of the job, the commands or the events comes near this.
  static constexpr size_t kMaxLine = 64 * 1024;

  explicit LineReader(int fd) : fd_(fd) {}
  // The next line with its "\n" (the last may lack it); none at the end of the
  // stream with nothing read, or on a read error. A line longer than kMaxLine is
  // not kept: it comes back as one empty line, so it is never a job, command or event.
  std::optional<std::string> next();
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string buffer_;
  bool eof_ = false;
  bool skipping_ = false;  // inside a line that is too long
};

// Writes one event line on standard output (or where set_event_output points) under
// the output lock and flushes it.
void emit_event(const Event& e);
// Event lines go to `fd` from now on (the child's pipe once it left standard output).
void set_event_output(int fd);
// The writer behind emit_event, for tests: the line goes to `fd`.
void emit_event_to(int fd, const Event& e);

// Reads a child's event lines until the stream ends, a line is not UTF-8 or the
// receiver is gone; then closes `fd` and drops the sender.
void read_events(base::Sender<Event> sender, int fd);

// Reads command lines after the job line; the end of input or an error is one last Close.
void read_commands(base::Sender<WindowCommand> sender, LineReader& input);

}  // namespace app_sesswin
