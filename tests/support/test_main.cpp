/*
 * Hands the command line to run_tests and returns its result.
 */
#include "tests/support/private_machine.hpp"

int main(int argc, char** argv) { return testsupport::run_tests(argc, argv, false); }
