// A stand-in for pkexec(1) that the service commands' test installs set-user-ID root where
// only its caller may run it: the program runs as root (all ids), its caller named in PKEXEC_UID.
#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 127;
  const std::string caller = std::to_string(::getuid());
  if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) return 127;
  ::setenv("PKEXEC_UID", caller.c_str(), 1);
  ::execv(argv[1], argv + 1);
  return 127;
}
