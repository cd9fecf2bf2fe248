// Small things done to a top-level window of our own: raising it without taking
// the focus and ringing the display's bell.
#pragma once

namespace platform {

// Puts the window on top of its siblings; the keyboard focus stays where it is.
void raise_without_focus(unsigned long xwindow);
// The display's bell (the system sound of a question).
void ring_bell();

}  // namespace platform
