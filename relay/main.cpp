#include <csignal>
#include <cstdio>

#include "relay/server.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a peer that went away is an error value, not the end
  bool help = false;
  auto opt = relay::parse_options(argc, argv, help);
  if (help) {
    std::fputs(relay::usage_text(), stdout);
    return 0;
  }
  if (!opt) {
    std::fprintf(stderr, "od-relay: %s\n\n%s", opt.error().text().c_str(), relay::usage_text());
    return 2;
  }
  auto st = relay::run_server(*opt);
  if (!st) {
    std::fprintf(stderr, "od-relay: %s\n", st.error().text().c_str());
    return 1;
  }
  return 0;
}
