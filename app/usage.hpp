// `ondara --help`: one line per option the program takes, answered before anything
// starts (no configuration folder, no host, no window).
#pragma once

#include <string>
#include <string_view>

#include "app/options.hpp"

namespace main {

// --help or -h stands before any one-shot command on the command line.
bool asks_for_help(const Args& args);
// The whole usage text, ending with a newline.
std::string usage_text();

}  // namespace main
