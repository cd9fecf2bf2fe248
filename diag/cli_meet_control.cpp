// --meetsteuer: the in-meeting control between two participants in one run. It starts
// this program twice, as the controlled PC (--meetfernsteuer) and as the controller
// (--meetfernsteuern), in the meeting of VN_MEET; the controller asks, the controlled PC
// grants, pointer moves are sent through the meeting and must move the pointer of this
// display; "bye" must end the control. One line per step, then the result.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "diag/cli_meet_control.hpp"
#include "meet/cli_meet.hpp"
#include "platform/child_process.hpp"
#include "platform/x11_input.hpp"

namespace cli_meet {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* control_test_usage() {
  return "usage: ondara --meetsteuer (--create TITLE | --join ID PASSWORD) [--name NAME] [--key KEY] [--seconds N]\n\n"
         "Starts this program as the controlled PC (--meetfernsteuer) and as the controller\n"
         "(--meetfernsteuern) in the meeting on the meeting server of VN_MEET. The controller asks for\n"
         "control, the controlled PC grants it, two pointer moves go through the meeting and must\n"
         "arrive at the pointer of this display, \"bye\" must end the control; all within N seconds (30).\n"
         "Exit status 0 when every step worked.\n";
}

// A started participant: its output read line by line, with a deadline.
class Participant {
 public:
  Participant(const char* tag, platform::ChildProcess p) : tag_(tag), p_(p) {}
  ~Participant() {
    platform::close_fd(p_.stdin_fd);
    // An orderly end leaves the meeting; a participant that hangs is stopped.
    for (auto end = Clock::now() + 5s; Clock::now() < end;) {
      if (platform::child_ended(p_.pid)) {
        platform::close_fd(p_.stdout_fd);
        return;
      }
      drain(50ms);
    }
    platform::kill_child(p_.pid);
    platform::close_fd(p_.stdout_fd);
  }
  Participant(const Participant&) = delete;
  Participant& operator=(const Participant&) = delete;

  bool say(const std::string& line) { return platform::write_all(p_.stdin_fd, line + "\n"); }

  // The next line that starts with `prefix`; every line read is printed with the tag.
  std::optional<std::string> wait_for(std::string_view prefix, Clock::time_point deadline) {
    for (;;) {
      while (auto l = take_line()) {
        std::printf("%s: %s\n", tag_, l->c_str());
        if (l->starts_with(prefix)) return l;
      }
      if (closed_ || Clock::now() >= deadline) return std::nullopt;
      read_some(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    }
  }
  // Prints what arrives for a while.
  void pump(std::chrono::milliseconds limit) { drain(limit); }

 private:
  std::optional<std::string> take_line() {
    auto nl = buf_.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    std::string l = buf_.substr(0, nl);
    buf_.erase(0, nl + 1);
    return l;
  }
  void read_some(std::chrono::milliseconds limit) {
    pollfd pf{p_.stdout_fd, POLLIN, 0};
    if (::poll(&pf, 1, int(std::min<int64_t>(std::max<int64_t>(limit.count(), 1), 200))) <= 0) return;
    char chunk[4096];
    ssize_t n = ::read(p_.stdout_fd, chunk, sizeof chunk);
    if (n <= 0) closed_ = true;
    else buf_.append(chunk, size_t(n));
  }
  void drain(std::chrono::milliseconds limit) {
    if (!closed_) read_some(limit);
    while (auto l = take_line()) std::printf("%s: %s\n", tag_, l->c_str());
  }

  const char* tag_;
  platform::ChildProcess p_;
  std::string buf_;
  bool closed_ = false;
};

// The value of `key=` in a line of the meeting tests.
std::string field(const std::string& line, std::string_view key) {
  const std::string k = " " + std::string(key) + "=";
  auto at = (" " + line).find(k);
  if (at == std::string::npos) return {};
  auto end = line.find(' ', at + k.size() - 1);
  return line.substr(at + k.size() - 1, end == std::string::npos ? std::string::npos : end - (at + k.size() - 1));
}

std::vector<std::string> common_args(const MeetArgs& o, const std::string& name) {
  std::vector<std::string> a{"--name", name};
  if (o.key) a.insert(a.end(), {"--key", *o.key});
  return a;
}

// The steps with both participants; empty when every one worked, else why not. The
// participants have ended (and their last lines are printed) when it returns.
std::string steps(MeetArgs& o, const std::string& self, platform::X11Input& display, Clock::time_point deadline) {
  std::vector<std::string> pc_args{"--meetfernsteuer"};
  if (o.create_title) pc_args.insert(pc_args.end(), {"--create", *o.create_title});
  else pc_args.insert(pc_args.end(), {"--join", o.id, o.pass});
  auto pc_common = common_args(o, o.name + " (PC)");
  pc_args.insert(pc_args.end(), pc_common.begin(), pc_common.end());
  auto pc_proc = platform::spawn_piped(self, pc_args);
  if (!pc_proc) return pc_proc.error().text();
  Participant pc("pc", *pc_proc);
  if (o.create_title) {
    auto created = pc.wait_for("created ", deadline);
    if (!created) return "no meeting created";
    o.id = field(*created, "id");
    o.pass = field(*created, "pass");
  }
  auto welcome = pc.wait_for("welcome ", deadline);
  if (!welcome) return "the controlled PC did not join";
  const std::string pc_id = field(*welcome, "you");
  std::printf("step join ok pc=%s\n", pc_id.c_str());

  std::vector<std::string> ctl_args{"--meetfernsteuern", "--join", o.id, o.pass, "--peer", pc_id};
  auto ctl_common = common_args(o, o.name);
  ctl_args.insert(ctl_args.end(), ctl_common.begin(), ctl_common.end());
  auto ctl_proc = platform::spawn_piped(self, ctl_args);
  if (!ctl_proc) return ctl_proc.error().text();
  Participant ctl("steuer", *ctl_proc);

  auto granted = pc.wait_for("granted ", deadline);
  if (!granted) return "no control granted";
  const std::string controller = field(*granted, "peer");
  std::printf("step grant ok peer=%s path=%s\n", controller.c_str(), field(*granted, "path").c_str());
  // Input through the meeting needs the in-meeting path (the viewer path is a remote session).
  if (field(*granted, "path") != "rtc") return "no control inside the meeting (path=" + field(*granted, "path") + ")";
  if (!ctl.wait_for("controlling ", deadline)) return "the controller got no answer";
  uint32_t w = 0, h = 0;
  while (auto ev = ctl.wait_for("ctl-event ", deadline)) {
    auto j = nlohmann::json::parse(ev->substr(ev->find('{') == std::string::npos ? ev->size() : ev->find('{')),
                                   nullptr, false);
    auto num = [&](const char* k) {
      auto it = j.find(k);
      return it != j.end() && it->is_number_unsigned() ? it->get<uint32_t>() : 0u;
    };
    if (j.is_object() && j.contains("t") && j["t"] == "ready") {
      w = num("w");
      h = num("h");
      break;
    }
  }
  if (w == 0 || h == 0) return "no controlled area reported";
  std::printf("step ready ok size=%ux%u\n", w, h);

  // Positions in ten-thousandths of the shared area; the pointer must land there.
  for (auto [fx, fy] : {std::pair<uint32_t, uint32_t>{2500, 2500}, {7500, 6000}}) {
    const std::string line = "move " + std::to_string(fx) + " " + std::to_string(fy);
    if (!ctl.say(line) || !ctl.wait_for("sent " + line, deadline)) return "not sent: " + line;
    const int32_t want_x = int32_t(uint64_t(fx) * w / 10000), want_y = int32_t(uint64_t(fy) * h / 10000);
    std::optional<platform::PointerPos> at;
    for (;;) {
      at = display.pointer();
      if (at && std::abs(at->x - want_x) <= 2 && std::abs(at->y - want_y) <= 2) break;
      if (Clock::now() >= deadline) {
        return ("the pointer did not arrive: " + line + " wanted " + std::to_string(want_x) + "," +
                    std::to_string(want_y) + (at ? " is " + std::to_string(at->x) + "," + std::to_string(at->y) : ""));
      }
      ctl.pump(25ms);
      pc.pump(25ms);
    }
    std::printf("step %s ok at=%d,%d\n", line.c_str(), at->x, at->y);
  }

  if (!ctl.say("bye") || !pc.wait_for("control ended ", deadline)) return "the control did not end";
  std::printf("step bye ok\n");
  return "";
}

}  // namespace

int control_test(size_t position, const std::vector<std::string>& args) {
  std::string err;
  auto o = parse_meet_args(position, args, err);
  if (o && o->waiting_room) err = "unknown argument --waiting-room", o.reset();
  if (!o) {
    std::fprintf(stderr, "ondara --meetsteuer: %s\n\n%s", err.c_str(), control_test_usage());
    return 1;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto fail = [](const std::string& why) {
    std::printf("result failed: %s\n", why.c_str());
    return 1;
  };
  // The controlled PC executes the input on this display; the moves are checked here.
  auto display = platform::X11Input::open();
  if (!display) return fail("no display: " + display.error().text());
  auto self = platform::own_executable();
  if (!self) return fail(self.error().text());
  const auto deadline = Clock::now() + std::chrono::milliseconds(int64_t((o->seconds > 0 ? o->seconds : 30) * 1000));

  const std::string why = steps(*o, *self, **display, deadline);
  if (!why.empty()) return fail(why);
  std::printf("result ok\n");
  return 0;
}

}  // namespace cli_meet
