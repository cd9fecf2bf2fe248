// The --p2ptest diagnostic: the NAT behaviour report, written to p2ptest.txt in
// the configuration folder and printed.
#pragma once

#include <chrono>
#include <filesystem>

namespace p2p {

// Runs the report on a runtime of its own, stores it and prints it on standard
// output; a file that cannot be written is reported on standard error. Exit code 0.
int p2p_test_mode();
// The same with the folder and the STUN wait chosen by the caller (tests).
int p2p_test_mode(const std::filesystem::path& folder, std::chrono::milliseconds wait);

}  // namespace p2p
