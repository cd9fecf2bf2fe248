// The test main of suites that create system accounts (the tunnel service's): /etc is
// an overlay too, so useradd changes only a temporary copy and the machine keeps its users.
#include "tests/support/private_machine.hpp"

int main(int argc, char** argv) { return testsupport::run_tests(argc, argv, true); }
