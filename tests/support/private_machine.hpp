// What every test process does before its first test: the machine's own folders the
// program writes to (/var/lib, /opt, and /etc for suites that add accounts) are seen
// through overlays in a mount namespace of the test's own, and ProgramData names a
// private folder, so no test leaves anything behind or meets another test's files.
#pragma once

namespace testsupport {

int run_tests(int argc, char** argv, bool private_etc);

}  // namespace testsupport
