// od-tunnel's commands: each prints its status lines and returns success or an error.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"

namespace cli {

// The error that ends the process with exit code 3.
struct Failure {
  Error error;
  bool not_activated = false;
};

std::string usage_text();
// The dispatcher over the arguments after the program name.
std::expected<void, Failure> real_main(const std::vector<std::string>& args);
// Every context followed by ": " and its cause.
std::string alternate(const Error& e);

}  // namespace cli
