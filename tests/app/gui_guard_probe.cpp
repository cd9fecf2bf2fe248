// A stand-in for the program's start in the guard tests:
//   hold MS       claim the window guard, say "ready", report a show request within MS
//   hold-exit MS  claim the window guard, say "ready", end after MS
//   start [tray]  one start as the program entry makes it
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "app/instance_guard.hpp"

int probe_entry(int argc, char** argv) {
  using namespace std::chrono;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::string mode = argc > 1 ? argv[1] : "";
  int ms = argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "hold" || mode == "hold-exit") {
    if (!main::claim_ui_instance(true)) return 3;
    std::puts("ready");
    auto end = steady_clock::now() + milliseconds(ms);
    while (steady_clock::now() < end) {
      if (mode == "hold" && main::take_show_request()) {
        std::puts("shown");
        return 0;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    if (mode == "hold") std::puts("quiet");
    return 0;
  }
  if (mode == "start") {
    bool tray = argc > 2 && std::strcmp(argv[2], "tray") == 0;
    bool mine = main::claim_ui_instance(!tray);
    std::printf("env %s\n", std::getenv("VN_SUCCESSOR_OF") ? "set" : "gone");
    if (!mine) {
      std::printf("%s\n", std::string(main::kAlreadyRunningText).c_str());
      return 1;
    }
    std::puts("instance");
    return 0;
  }
  return 2;
}
