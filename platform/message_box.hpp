// A modal error message for when the program has no window of its own.
#pragma once

#include <optional>
#include <string>

namespace platform {

// Shows the text with an OK button and returns when it is closed. Without a
// display or a message program it returns at once.
void show_error_box(const std::string& caption, const std::string& text);

// Asks a question with the buttons Yes and No, No being the default (Enter).
// True for Yes; none when no box can be shown (no display, no message program).
std::optional<bool> ask_yes_no(const std::string& caption, const std::string& text, const std::string& yes,
                               const std::string& no);

}  // namespace platform
