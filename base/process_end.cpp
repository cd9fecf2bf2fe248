#include "base/process_end.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace base {

void end_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace base
