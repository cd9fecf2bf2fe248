// A modal error message for when the program has no window of its own.
#pragma once

#include <string>

namespace platform {

// Shows the text with an OK button and returns when it is closed. Without a
// display or a message program it returns at once.
void show_error_box(const std::string& caption, const std::string& text);

}  // namespace platform
