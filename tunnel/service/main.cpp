#include <cstdio>

int main() {
  std::puts("usage: od-tunnel enrol|ports|submit|status|run|install|uninstall|activate|pin|version|--service");
  return 0;
}
