#include "base/process_end.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace base {

void end_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  // Only the output streams: flushing every stream would wait for stdin's lock, which a
  // thread blocked reading standard input holds for ever.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace base
