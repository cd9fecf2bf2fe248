#include "diag/cli_session.hpp"

#include <cstdio>

namespace cli_session {

int connect(size_t, const std::vector<std::string>&, std::shared_ptr<app_core::HostState>) {
  std::fputs("--connect: the console viewer is not built yet\n", stderr);
  return 1;
}

}  // namespace cli_session
