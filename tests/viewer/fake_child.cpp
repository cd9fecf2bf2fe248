// A stand-in session-window child for the supervision tests. argv[1] picks its
// behaviour, argv[2] is a file that receives the job line it read.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "live";
  std::string job;
  std::getline(std::cin, job);
  if (argc > 2) std::ofstream(argv[2]) << job << "\n";
  auto say = [](const char* line) {
    std::fputs(line, stdout);
    std::fflush(stdout);
  };
  if (mode == "exit") return 0;
  if (mode == "linger") {
    // A program it started keeps its output open after it has gone.
    pid_t keeper = fork();
    if (keeper == 0) {
      sleep(30);
      _exit(0);
    }
    std::string line = "ODSESS {\"ev\":\"notice\",\"v\":\"" + std::to_string(keeper) + "\"}\n" +
                       "ODSESS {\"ev\":\"ended\",\"v\":\"Getrennt\"}\n";
    say(line.c_str());
    return 0;
  }
  if (mode == "stubborn") {
    signal(SIGTERM, SIG_IGN);
    say("ODSESS {\"ev\":\"live\"}\n");
    for (;;) pause();
  }
  if (mode == "live") say("ODSESS {\"ev\":\"hwnd\",\"v\":-5}\nnoise\nODSESS {\"ev\":\"live\"}\n");
  if (mode == "fail") say("ODSESS {\"ev\":\"notice\",\"v\":\"n\"}\nODSESS {\"ev\":\"failed\",\"v\":\"falsches Passwort\"}\n");
  if (mode == "refuse") say("ODSESS {\"ev\":\"ticket_refused\"}\n");
  if (mode == "devices") {
    say("ODSESS {\"ev\":\"live\"}\nODSESS {\"ev\":\"devices\"}\nODSESS {\"ev\":\"ended\",\"v\":\"Getrennt\"}\n");
    return 0;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "focus") say("ODSESS {\"ev\":\"notice\",\"v\":\"focused\"}\n");
    if (line == "close") break;
  }
  say("ODSESS {\"ev\":\"ended\",\"v\":\"Getrennt\"}\n");
  return 0;
}
