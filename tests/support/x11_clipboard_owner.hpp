// Another X client owning CLIPBOARD with a text, serving it from its own thread, for
// tests on the test display.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#undef Status

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace hosttest {

// The constructor takes the selection before the thread starts; from then until the destructor has
// joined it, only that thread uses the display connection. Requests for UTF8_STRING get the text,
// and other targets are refused.
class TestOwner {
 public:
  // With `incr`, the text goes in chunks of 64 KiB as large texts do (INCR).
  explicit TestOwner(std::string text, bool incr = false) : text_(std::move(text)), incr_(incr) {
    const char* name = std::getenv("DISPLAY");
    d_ = XOpenDisplay(name ? name : "");
    win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    utf8_ = XInternAtom(d_, "UTF8_STRING", False);
    XSetSelectionOwner(d_, clipboard_, win_, CurrentTime);
    // Waits until the server has handled the ownership request, so a test can paste as soon as the
    // constructor returns.
    XSync(d_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~TestOwner() {
    stop_ = true;
    thread_.join();
    XDestroyWindow(d_, win_);
    XCloseDisplay(d_);
  }

 private:
  void run() {
    while (!stop_) {
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        // In an INCR transfer the requestor deletes the property to ask for more.
        if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete && ev.xproperty.window == incr_win_ &&
            ev.xproperty.atom == incr_prop_ && sending_) {
          // The requestor took the last chunk: the next one, or an empty one to end.
          size_t n = std::min<size_t>(65536, text_.size() - offset_);
          // A text of 100,000 bytes goes as 65,536, then 34,464, then 0 bytes; the empty write
          // tells the requestor that the text is complete.
          XChangeProperty(d_, incr_win_, incr_prop_, utf8_, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(text_.data() + offset_), static_cast<int>(n));
          offset_ += n;
          if (n == 0) sending_ = false;
          XFlush(d_);
          continue;
        }
        if (ev.type != SelectionRequest) continue;
        auto& r = ev.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = r.requestor;
        reply.selection = r.selection;
        reply.target = r.target;
        reply.time = r.time;
        // None means refused; a branch below that stores data puts the property here instead.
        reply.property = None;
        if (r.target == utf8_ && incr_) {
          incr_win_ = r.requestor;
          incr_prop_ = r.property;
          offset_ = 0;
          sending_ = true;
          // The server reports deletions on another client's window only to those who selected
          // them, so this comes before the reply that lets the requestor start.
          XSelectInput(d_, r.requestor, PropertyChangeMask);
          // Xlib takes format 32 data as an array of long, even where long has 64 bits.
          long size = static_cast<long>(text_.size());
          XChangeProperty(d_, r.requestor, r.property, XInternAtom(d_, "INCR", False), 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(&size), 1);
          reply.property = r.property;
        } else if (r.target == utf8_) {
          XChangeProperty(d_, r.requestor, r.property, utf8_, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
          reply.property = r.property;
        }
        XSendEvent(d_, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(d_);
      }
      // Returns early when the server sends something, and after 20 ms at the latest, so that the
      // loop notices stop_.
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
  }
  std::string text_;
  bool incr_ = false;
  Window incr_win_ = 0;
  Atom incr_prop_ = 0;
  // Bytes of the text already handed over in the current INCR transfer.
  size_t offset_ = 0;
  bool sending_ = false;
  Display* d_;
  Window win_;
  Atom clipboard_, utf8_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace hosttest
