// A window without a GL context of its own, drawn with another window's context:
// opening it creates no second context, and the programs, textures and fonts of the
// first are used as they are (nothing is compiled or uploaded again).
#pragma once

#include <memory>

struct GLFWwindow;

namespace platform {

class SharedGlWindow {
 public:
  // `window` (made without a context) drawn with `owner`'s context; null when the
  // context cannot draw there (another pixel format than the window's).
  static std::unique_ptr<SharedGlWindow> open(GLFWwindow* owner, GLFWwindow* window);
  // The owner's context must be current elsewhere (on the owner) by then.
  ~SharedGlWindow();
  SharedGlWindow(const SharedGlWindow&) = delete;
  SharedGlWindow& operator=(const SharedGlWindow&) = delete;

  // Makes the owner's context current on this window; false when it cannot be.
  bool make_current();
  // Shows what was drawn (the context must be current here).
  void swap();

  struct Native;

 private:
  explicit SharedGlWindow(std::unique_ptr<Native> n);
  std::unique_ptr<Native> n_;
};

// Whether a window made without a context can be drawn with `owner`'s context.
bool lends_gl_context(GLFWwindow* owner);

}  // namespace platform
