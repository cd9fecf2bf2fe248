// `ondara --meettest`: creates or joins a meeting on the relay's meeting server,
// prints every room event as one line, takes chat and moderation lines on
// standard input, and leaves at the end of input or after a given time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "meet/signal/room.hpp"

namespace meetui {
struct MeetRuntime;
}

namespace cli_meet {

// The arguments the command-line meeting tests share.
struct MeetArgs {
  std::optional<std::string> create_title;
  std::string id, pass;
  std::string name = "meettest";
  std::optional<std::string> key;
  double seconds = 0;  // 0: until the end of input
  bool waiting_room = false;
  std::string save_camera;  // --meetempfang: where the newest camera picture goes (PPM)
};
// The arguments after `position`; none with the reason in `err`.
std::optional<MeetArgs> parse_meet_args(size_t position, const std::vector<std::string>& args, std::string& err);

const char* meet_test_usage();

// Body of a thread that turns standard-input lines into texts on `out`; the channel
// closes at the end of input.
void read_commands(base::Sender<std::string> out);

// One line for a room event (stable for scripts and tests).
std::string event_line(const meetsig::MeetEvent& e);

// The texts the meeting window would show that were not printed yet: a changed status
// line as "status {}", each new notice as "notice {}", each a line of its own.
struct ShownTexts {
  std::string status;
  size_t notices = 0;
};
void print_shown_texts(const meetui::MeetRuntime& rt, ShownTexts& shown);

// `position` is the index of "--meettest" in `args`. 0 after an orderly end.
int meet_test(size_t position, const std::vector<std::string>& args);

}  // namespace cli_meet
