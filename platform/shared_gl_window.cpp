/*
 * Lets a second X window be drawn with a GLX context that belongs to another window, by putting a
 * GLX surface on it made with that context's own framebuffer configuration. Opening finds the
 * configuration, compares its visual with the screen's default one and only then creates the
 * surface, which the later make-current and swap calls use. The context is borrowed throughout:
 * closing destroys the surface alone.
 */
#include "platform/shared_gl_window.hpp"

#include <cstring>

// Last: Xlib's macros clash with the headers above.
#define GLFW_EXPOSE_NATIVE_X11
#define GLFW_EXPOSE_NATIVE_GLX
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>
#include <GL/glx.h>
#include <X11/Xlib.h>

namespace platform {

struct SharedGlWindow::Native {
  Display* display = nullptr;
  GLXContext context = nullptr;
  GLXWindow surface = None;
};

namespace {

// The pixel format of `owner`'s context.
GLXFBConfig owner_config(GLFWwindow* owner) {
  Display* d = glfwGetX11Display();
  GLXContext ctx = owner ? glfwGetGLXContext(owner) : nullptr;
  if (!d || !ctx) return nullptr;
  int id = 0;
  // GLX reports a context's configuration as an id only, so the handle has to be looked up by that
  // id.
  if (glXQueryContext(d, ctx, GLX_FBCONFIG_ID, &id) != Success || id == 0) return nullptr;
  const int wanted[] = {GLX_FBCONFIG_ID, id, None};
  int n = 0;
  GLXFBConfig* found = glXChooseFBConfig(d, DefaultScreen(d), wanted, &n);
  GLXFBConfig c = found && n > 0 ? found[0] : nullptr;
  // Frees the array only; the configuration handle copied out of it stays valid.
  if (found) XFree(found);
  return c;
}

// A window made without a context has the screen's default visual.
bool draws_default_visual(GLXFBConfig c) {
  Display* d = glfwGetX11Display();
  XVisualInfo* v = c ? glXGetVisualFromFBConfig(d, c) : nullptr;
  if (!v) return false;
  const bool same = v->visualid == XVisualIDFromVisual(DefaultVisual(d, DefaultScreen(d)));
  XFree(v);
  return same;
}

// Swaps of a further window do not wait for the display's refresh (the main window's may).
void no_swap_wait(Display* d, GLXWindow surface) {
  const char* ext = glXQueryExtensionsString(d, DefaultScreen(d));
  // glXGetProcAddressARB may return a pointer even for an unsupported function, so the extension
  // string decides.
  if (!ext || !std::strstr(ext, "GLX_EXT_swap_control")) return;
  using SwapInterval = void (*)(Display*, GLXDrawable, int);
  if (auto f = reinterpret_cast<SwapInterval>(glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXSwapIntervalEXT"))))
    f(d, surface, 0);
}

}  // namespace

bool lends_gl_context(GLFWwindow* owner) { return draws_default_visual(owner_config(owner)); }

std::unique_ptr<SharedGlWindow> SharedGlWindow::open(GLFWwindow* owner, GLFWwindow* window) {
  Display* d = glfwGetX11Display();
  const Window w = window ? glfwGetX11Window(window) : None;
  GLXFBConfig c = owner_config(owner);
  // A configuration whose visual differs from the window's makes glXCreateWindow raise an X error,
  // which by default ends the process, so the match is checked beforehand.
  if (!d || w == None || !draws_default_visual(c)) return nullptr;
  auto n = std::make_unique<Native>();
  n->display = d;
  n->context = glfwGetGLXContext(owner);
  n->surface = glXCreateWindow(d, c, w, nullptr);
  if (n->surface == None) return nullptr;
  no_swap_wait(d, n->surface);
  return std::unique_ptr<SharedGlWindow>(new SharedGlWindow(std::move(n)));
}

SharedGlWindow::SharedGlWindow(std::unique_ptr<Native> n) : n_(std::move(n)) {}

SharedGlWindow::~SharedGlWindow() { glXDestroyWindow(n_->display, n_->surface); }

bool SharedGlWindow::make_current() { return glXMakeCurrent(n_->display, n_->surface, n_->context) == True; }

void SharedGlWindow::swap() { glXSwapBuffers(n_->display, n_->surface); }

}  // namespace platform
