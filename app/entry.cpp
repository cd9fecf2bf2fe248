#include "app/entry.hpp"

#include <cstdio>
#include <cstring>

int ondara_entry(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("ondara 0.1.0");
    return 0;
  }
  std::puts("ondara: no mode is built yet; try --version");
  return 0;
}
