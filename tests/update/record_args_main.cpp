// The update package of the window-update test: records how it was started.
#include <cstdio>
#include <cstdlib>

extern char** environ;

int main(int argc, char** argv) {
  const char* to = std::getenv("VN_RECORD_FILE");
  if (!to) return 2;
  std::FILE* f = std::fopen(to, "w");
  if (!f) return 3;
  for (int i = 0; i < argc; ++i) std::fprintf(f, "arg %s\n", argv[i]);
  for (char** e = environ; *e; ++e) std::fprintf(f, "env %s\n", *e);
  std::fclose(f);
  return 0;
}
