// od-relay's meeting rooms under messages from several connections: the input's
// lines go to one of four peers (picked by the first byte of each line); a line
// "J" sends a well-formed join with the right password so deep states are reached.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "relay/meet_rooms.hpp"
#include "relay/meet_table.hpp"

namespace {

// Replays the input as a script of joins, closes, clock steps and raw messages from four peers.
// The meeting table is opened once per process, while the clock, password gate, rooms and peers
// are new for each input. FuzzPeer stands in for a network connection and drops what the rooms
// send it.
struct FuzzPeer : relay::Peer {
  size_t sent = 0;
  bool closed = false;
  void send_text(std::string) override { ++sent; }
  void send_binary(std::string) override {}
  void close() override { closed = true; }
  std::string remote_address() const override { return "127.0.0.1"; }
};

struct Fixture {
  std::unique_ptr<relay::MeetingTable> table;
  relay::CreatedMeeting meeting;
  Fixture() {
    // The process id keeps fuzzers running side by side from opening the same database.
    auto dir = std::filesystem::temp_directory_path() / ("od-meet-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    table = std::move(*relay::MeetingTable::open(dir / "relay.db"));
    meeting = *table->create("alice", "Fuzz", "");
  }
};

// Built on the first input and then reused, so what one run leaves in the table is there for the
// next.
Fixture& fx() {
  static Fixture f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& f = fx();
  auto clock = std::make_shared<base::ManualClock>();
  // Both callbacks run their job at once on the calling thread, which keeps the order of steps the
  // same each time an input is replayed.
  relay::PasswordGate gate(
      clock, [](std::function<void()> job) { job(); return true; }, [](std::function<void()> f) { f(); });
  relay::MeetRooms rooms(*f.table, [](std::string_view t) -> std::optional<std::string> {
    if (t == "tok") return "alice";
    return std::nullopt;
  }, clock, gate);
  std::vector<std::shared_ptr<FuzzPeer>> peers;
  for (int i = 0; i < 4; ++i) {
    peers.push_back(std::make_shared<FuzzPeer>());
    rooms.on_open(peers.back());
  }
  std::string_view in(reinterpret_cast<const char*>(data), size);
  int joins = 0;
  while (!in.empty()) {
    auto nl = in.find('\n');
    // On the last line nl is npos and substr takes all that is left, so that line is still handled
    // before the loop ends.
    std::string_view line = in.substr(0, nl);
    if (!line.empty()) {
      auto& p = peers[static_cast<uint8_t>(line[0]) % peers.size()];
      line.remove_prefix(1);
      // The counter has already gone up when the message is built, so the first J carries the
      // token of alice, who created the meeting, and the next three an empty one. A fifth J is
      // sent as raw text.
      if (line == "J" && joins++ < 4) {
        nlohmann::json j{{"t", "join"}, {"room", f.meeting.row.id}, {"pass", f.meeting.password},
                         {"name", "n"}, {"token", joins == 1 ? "tok" : ""}};
        rooms.on_text(p, j.dump());
      } else if (line == "C") {
        rooms.on_close(p);
      } else if (line == "T") {
        // The manual clock moves only here, so time passes for the rooms only on a T line.
        clock->advance(std::chrono::seconds(40));
        rooms.tick();
      } else {
        rooms.on_text(p, line);
      }
    }
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  // A peer already closed by a C line gets a second on_close here, so the rooms must put up with
  // the repeat.
  for (auto& p : peers) rooms.on_close(p);
  return 0;
}
