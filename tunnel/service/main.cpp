#include <csignal>
#include <cstdio>

#include "platform/service_supervisor.hpp"
#include "tunnel/service/commands.hpp"

int main(int argc, char** argv) {
  // Started as the supervisor of a service this program started: that is all it does then.
  platform::services::run_supervisor_if_asked();
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto r = cli::real_main(args);
  std::fflush(stdout);
  if (r) return 0;
  std::fprintf(stderr, "Error: %s\n", cli::alternate(r.error().error).c_str());
  return r.error().not_activated ? 3 : 1;
}
