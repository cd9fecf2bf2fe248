// --inputtest ID PASSWORD: connects as a viewer, then sends a fixed script of pointer
// moves, every button, the wheel and a few keys through the session, one line a step.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "app/host_state.hpp"
#include "base/thread.hpp"
#include "diag/selftest_input.hpp"
#include "viewer/session/viewer_connect.hpp"

namespace selftest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUsage = "--inputtest ID PASSWORT";

struct Step {
  const char* text;
  proto::Msg msg;
};

// Each press is followed by its release, so a full run leaves no button or key held. The moves
// come first, so the clicks follow the one to 5000,5000.
std::vector<Step> script() {
  return {
      {"Maus nach 2000,2000", proto::MouseMove{2000, 2000}},
      {"Maus nach 8000,3000", proto::MouseMove{8000, 3000}},
      {"Maus nach 5000,5000", proto::MouseMove{5000, 5000}},
      {"linke Taste gedrueckt", proto::MouseButton{0, true}},
      {"linke Taste losgelassen", proto::MouseButton{0, false}},
      {"rechte Taste gedrueckt", proto::MouseButton{1, true}},
      {"rechte Taste losgelassen", proto::MouseButton{1, false}},
      {"mittlere Taste gedrueckt", proto::MouseButton{2, true}},
      {"mittlere Taste losgelassen", proto::MouseButton{2, false}},
      {"Rad hoch", proto::Wheel{1}},
      {"Rad runter", proto::Wheel{-1}},
      {"Taste O gedrueckt", proto::KeyVk{0x4f, false, true}},
      {"Taste O losgelassen", proto::KeyVk{0x4f, false, false}},
      {"Taste D gedrueckt", proto::KeyVk{0x44, false, true}},
      {"Taste D losgelassen", proto::KeyVk{0x44, false, false}},
      {"Eingabetaste gedrueckt", proto::KeyVk{0x0d, false, true}},
      {"Eingabetaste losgelassen", proto::KeyVk{0x0d, false, false}},
  };
}

// 9 or 10 digits; blanks between them are allowed, as people write IDs.
bool valid_id(const std::string& id) {
  size_t digits = 0;
  // "123 456 789" counts 9 digits and passes; "12345678" has too few, and a hyphen ends the check
  // at once.
  for (char c : id) {
    if (c >= '0' && c <= '9') ++digits;
    else if (c != ' ') return false;
  }
  return digits == 9 || digits == 10;
}

}  // namespace

// Returns 0 only when the whole script was sent and the connect loop was still running afterwards.
// The steps go out on the calling thread while the connect loop runs on its own; a lock around the
// printing keeps the lines whole.
int input_test(std::shared_ptr<app_core::HostState> shared, const std::vector<std::string>& args, size_t position) {
  // A value starting with "--" is taken for the next option, so it counts as missing.
  if (position + 2 >= args.size() || args[position + 1].starts_with("--") || args[position + 2].starts_with("--")) {
    std::fprintf(stderr, "%s\n", kUsage);
    return 1;
  }
  const std::string id = args[position + 1], password = args[position + 2];
  if (!valid_id(id)) {
    std::fprintf(stderr, "keine gueltige ID: %s\n", id.c_str());
    return 1;
  }
  std::mutex print_mu;
  auto print = [&](const std::string& line) {
    std::lock_guard lk(print_mu);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  // `admitted` is never set back to false, so the end of the connect loop shows in `done` alone;
  // the waits below have to look at both.
  std::atomic<bool> admitted{false}, done{false};
  viewer::LoopOptions loop;
  loop.session.on_status = [&](const std::string& t) { print(t); };
  loop.session.on_admitted = [&] { admitted.store(true); };
  viewer::Credential cred{viewer::Credential::Kind::Password, password};
  // Declared after the locals it uses by reference, so it is joined before they are destroyed,
  // whichever way the function is left.
  std::jthread runner = base::spawn_named("viewer-connect", [&, shared](std::stop_token st) {
    viewer::connect_loop(id, cred, shared, loop, st);
    done.store(true);
  });
  while (!admitted.load() && !done.load()) std::this_thread::sleep_for(20ms);
  // The script starts with the first picture: until then the host has not placed its screen.
  auto picture_size = [&] {
    // A size of 0x0 stands for no picture yet. The video picture counts when its seq is higher:
    // JPEG 4 against video 5 gives the video size.
    auto [size, seq] = shared->picture.with([](const std::optional<app_core::Picture>& p) {
      return p ? std::pair{std::pair{p->width, p->height}, p->seq} : std::pair{std::pair{0u, 0u}, uint64_t{0}};
    });
    shared->video_picture.with([&](const app_core::VideoPicture& v) {
      if (v.picture && v.seq > seq) size = {v.picture->width, v.picture->height};
    });
    return size;
  };
  std::pair<uint32_t, uint32_t> size{0, 0};
  // Waits at most 30 s and stops early when the connect loop ends. If no picture has come by then,
  // size stays 0x0 and the script is skipped.
  for (auto end = std::chrono::steady_clock::now() + 30s;
       admitted.load() && !done.load() && std::chrono::steady_clock::now() < end && !size.first;) {
    size = picture_size();
    if (!size.first) std::this_thread::sleep_for(20ms);
  }
  if (size.first) print("Bild " + std::to_string(size.first) + "x" + std::to_string(size.second));
  bool finished = false;
  if (admitted.load() && size.first) {
    auto steps = script();
    size_t n = 0;
    for (const Step& s : steps) {
      // Checked before each send, so n counts only the steps passed to send_msg.
      if (done.load()) break;
      shared->send_msg(s.msg);
      print("Schritt " + std::to_string(++n) + ": " + s.text);
      std::this_thread::sleep_for(120ms);  // each step its own moment on the host
    }
    std::this_thread::sleep_for(500ms);  // the last messages leave before the session ends
    // `done` is looked at after the pause, so a session that ends while the last messages are
    // leaving counts as failed, even with all 17 steps sent.
    finished = n == steps.size() && !done.load();
    print(finished ? "Eingabetest: " + std::to_string(n) + " Schritte gesendet"
                   : "Eingabetest: Sitzung vor dem Ende des Ablaufs verloren");
  } else if (admitted.load()) {
    print("Eingabetest: kein Bild vom Host");
  }
  // Asks the connect loop to end through its stop token. The join then waits until it has
  // returned, before the status text is read for the failure message.
  runner.request_stop();
  runner.join();
  if (!finished) {
    std::fprintf(stderr, "%s\n", shared->viewer_status.get().c_str());
    return 1;
  }
  return 0;
}

}  // namespace selftest
