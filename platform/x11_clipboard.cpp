/*
 * Shares the CLIPBOARD selection between callers on several threads and one worker thread, which
 * makes the Xlib calls between open and destruction. A caller puts a pointer to a request on its
 * own stack into a slot under mu, writes a byte to the wake pipe and sleeps on cv until the worker
 * fills in the result. A write takes the selection and keeps the bytes, which are handed out
 * whenever another client asks. A read is a small state machine driven by X events: ask the owner,
 * wait for its notice, then take the property whole or chunk by chunk. XFixes events advance the
 * change counter and run the callback.
 */
#include "platform/x11_clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#undef Status  // Xlib macro; ours is base::Status
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "base/thread.hpp"
#include "platform/x11_link.hpp"

namespace platform {
namespace {

using steady = std::chrono::steady_clock;
using Read = std::expected<ClipText, ClipReadFailure>;

// Longest silence allowed at one step of a read. The deadline is set anew when an INCR transfer
// begins and after each chunk, so it limits the gaps and not the whole transfer.
constexpr auto kReadTimeout = std::chrono::milliseconds(1000);

Read failure(ClipReadError k, size_t size = 0) { return std::unexpected(ClipReadFailure{k, size}); }

}  // namespace

struct X11Clipboard::Impl {
  Display* d = nullptr;
  Window win = 0;
  int fixes_event = 0;
  Atom clipboard = 0, utf8 = 0, targets = 0, text_atom = 0, text_plain = 0, incr = 0, prop = 0, image_png = 0;
  // The worker polls and reads wake[0]; other threads write to wake[1]. Both stay -1 until open
  // gets as far as making the pipe.
  int wake[2] = {-1, -1};
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> seq{1};
  std::mutex change_mu;
  std::function<void()> changed;  // under change_mu
  size_t max_serve = 0;  // largest property one request can carry
  std::thread thread;

  // Owned by the thread only.
  std::string owned;
  // Follows SelectionClear: once another client takes the selection, this turns false and the
  // bytes are dropped.
  bool owning = false;
  bool owned_png = false;  // `owned` is a PNG image, not text

  // Requests from callers, under mu.
  std::mutex mu;
  // Shared by two kinds of waiter, those waiting for a free slot and those waiting for their
  // result, hence notify_all at each signal.
  std::condition_variable cv;
  // Lives on the stack of the thread inside read_text. The slot pointing to it must be cleared
  // under mu before that call returns, or the worker would write into a dead frame.
  struct ReadReq {
    size_t max = 0;
    std::optional<Read> result;
  };
  struct WriteReq {
    std::string text;
    bool png = false;
    std::optional<base::Status> result;
  };
  ReadReq* read_req = nullptr;
  WriteReq* write_req = nullptr;

  // Read in flight (thread only).
  enum class Phase { Idle, WaitNotify, Incr } phase = Phase::Idle;
  steady::time_point deadline{};
  std::string incr_buf;
  size_t read_max = 0;

  // The order matters: the worker uses the pipe, the window and the connection, so it is woken and
  // joined before they go. This also cleans up after an open that failed halfway, where the
  // thread, pipe or window may not exist yet.
  ~Impl() {
    stop = true;
    poke();
    if (thread.joinable()) thread.join();
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
    if (d && win && !x11link::broken(d)) XDestroyWindow(d, win);
    x11link::close(d);
  }

  // Makes the worker's poll return at once. The byte's value means nothing; it is read and thrown
  // away.
  void poke() {
    if (wake[1] < 0) return;
    char c = 1;
    [[maybe_unused]] auto n = ::write(wake[1], &c, 1);
  }

  // Ends a read, whatever its outcome, and makes the state machine ready for the next. It locks mu
  // itself, so it must not be called with mu held. The slot is already empty when the caller has
  // given up waiting, and the result is then dropped.
  void finish_read(Read r) {
    phase = Phase::Idle;
    incr_buf.clear();
    std::lock_guard lk(mu);
    if (read_req) {
      read_req->result = std::move(r);
      read_req = nullptr;
    }
    cv.notify_all();
  }

  // Either answers at once, when there is no owner or the owner is our own window, or sends the
  // request and leaves the rest to on_notify and on_property.
  void start_read(size_t max) {
    read_max = max;
    Window owner = XGetSelectionOwner(d, clipboard);
    if (owner == None) return finish_read(failure(ClipReadError::NoText));
    if (owner == win) {
      if (!owning) return finish_read(failure(ClipReadError::NoText));
      // Our own content is held to the caller's limit too: 500 bytes owned with a max of 100 gives
      // TooBig with size 500.
      if (owned.size() > max) return finish_read(failure(ClipReadError::TooBig, owned.size()));
      return finish_read(ClipText{owned});
    }
    // Clears what an earlier transfer may have left, so that whatever is found in the property
    // later belongs to this request.
    XDeleteProperty(d, win, prop);
    XConvertSelection(d, clipboard, utf8, prop, win, CurrentTime);
    XFlush(d);
    phase = Phase::WaitNotify;
    deadline = steady::now() + kReadTimeout;
  }

  // Reads the whole property (deleting it); nullopt when it is larger than limit.
  struct Prop {
    Atom type = None;
    int format = 0;
    std::string data;
    size_t total = 0;
    bool too_big = false;
  };
  // Fetches what the owner stored on our window, keeping at most limit bytes. Text arrives as
  // format 8; of a format 32 value just the first item is kept, which is what an INCR announcement
  // needs.
  Prop read_prop(size_t limit) {
    Prop p;
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is counted in 4-byte units, with a little to spare so that a slight excess is
    // seen. With limit 10 this is 10 / 4 + 2 = 4 units, or 16 bytes; whatever lies beyond is
    // reported in `after`.
    long longs = static_cast<long>(limit / 4 + 2);
    if (XGetWindowProperty(d, win, prop, 0, longs, False, AnyPropertyType, &type, &format, &n, &after, &data) !=
        Success) {
      return p;
    }
    p.type = type;
    p.format = format;
    // Xlib hands out format 32 items as C longs, 8 bytes each on 64-bit Linux, though each counts
    // as 4 bytes in the property. The total uses 4, while the copy below uses sizeof(long).
    size_t unit = format == 32 ? sizeof(long) : format == 16 ? 2 : 1;
    p.total = n * (format == 32 ? 4 : unit) + after;
    if (after > 0 || n * (format == 32 ? 4 : unit) > limit) {
      p.too_big = true;
    } else if (data && format == 8) {
      p.data.assign(reinterpret_cast<char*>(data), n);
    } else if (data && format == 32 && n > 0) {
      p.data.assign(reinterpret_cast<char*>(data), sizeof(long));  // INCR size
    }
    if (data) XFree(data);
    // Deleted by a separate request because XGetWindowProperty's own delete flag takes effect only
    // when nothing is left unread; an oversized value must go too.
    XDeleteProperty(d, win, prop);
    XFlush(d);
    return p;
  }

  // Handles the owner's answer to XConvertSelection. The phase check drops an answer that comes
  // after its read was ended.
  void on_notify(const XSelectionEvent& e) {
    if (phase != Phase::WaitNotify || e.selection != clipboard) return;
    // By convention, property None means that the owner refused the conversion.
    if (e.property == None) return finish_read(failure(ClipReadError::NoText));
    Prop p = read_prop(read_max);
    // The type INCR means the data will come in chunks, and the property holds just a size. This
    // is tested before too_big and format, since the announcement is itself a format 32 value.
    if (p.type == incr) {
      long announced = 0;
      if (p.data.size() == sizeof(long)) std::memcpy(&announced, p.data.data(), sizeof(long));
      // An announced size over the limit ends the read before any chunk is fetched. Without a
      // usable size the transfer goes on, and on_property checks the running sum.
      if (announced > 0 && static_cast<size_t>(announced) > read_max) {
        return finish_read(failure(ClipReadError::TooBig, static_cast<size_t>(announced)));
      }
      // Deleting the property (done in read_prop) asks the owner for the first chunk.
      phase = Phase::Incr;
      deadline = steady::now() + kReadTimeout;
      return;
    }
    if (p.too_big) return finish_read(failure(ClipReadError::TooBig, p.total));
    if (p.format != 8) return finish_read(failure(ClipReadError::Conversion));
    finish_read(ClipText{std::move(p.data)});
  }

  // Takes one chunk of an INCR transfer; read_prop's delete asks the owner for the next. That
  // delete raises a PropertyNotify of its own, which the PropertyNewValue test filters out.
  void on_property(const XPropertyEvent& e) {
    if (phase != Phase::Incr || e.window != win || e.atom != prop || e.state != PropertyNewValue) return;
    Prop p = read_prop(read_max);
    // Checked before appending, so the buffer stays within read_max. With a limit of 1000, 900
    // bytes held and a chunk of 200, the read fails with TooBig and size 1100.
    if (p.too_big || incr_buf.size() + p.data.size() > read_max) {
      return finish_read(failure(ClipReadError::TooBig, incr_buf.size() + p.total));
    }
    // An empty chunk is the owner's sign that the transfer is complete.
    if (p.data.empty()) return finish_read(ClipText{std::move(incr_buf)});
    incr_buf += p.data;
    deadline = steady::now() + kReadTimeout;
  }

  // Answers another client's request for our content. The reply starts as a refusal (property
  // None) and names a property only once data has been stored there; it is sent in both cases, so
  // the requestor is not left waiting.
  void serve(const XSelectionRequestEvent& r) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    reply.property = None;
    Atom target_prop = r.property != None ? r.property : r.target;  // old clients
    if (owning && r.selection == clipboard) {
      if (r.target == targets && owned_png) {
        Atom list[] = {targets, image_png};
        XChangeProperty(d, r.requestor, target_prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 2);
        reply.property = target_prop;
      } else if (r.target == targets) {
        Atom list[] = {targets, utf8, XA_STRING, text_atom, text_plain};
        XChangeProperty(d, r.requestor, target_prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 5);
        reply.property = target_prop;
      } else if (owned_png) {
        // Content goes out in a single XChangeProperty, so anything above max_serve is refused.
        if (r.target == image_png && owned.size() <= max_serve) {
          XChangeProperty(d, r.requestor, target_prop, image_png, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(owned.data()), static_cast<int>(owned.size()));
          reply.property = target_prop;
        }
      } else if ((r.target == utf8 || r.target == XA_STRING || r.target == text_atom || r.target == text_plain) &&
                 owned.size() <= max_serve) {
        // TEXT leaves the encoding to the owner, so the reply names the real type, UTF8_STRING.
        Atom type = r.target == text_atom ? utf8 : r.target;
        XChangeProperty(d, r.requestor, target_prop, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(owned.data()), static_cast<int>(owned.size()));
        reply.property = target_prop;
      }
    }
    XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
  }

  // Runs on the worker with mu held, so the caller cannot time out and leave while its request is
  // in use.
  void do_write(WriteReq& w) {
    if (w.png && w.text.size() > max_serve) {
      w.result = base::fail("clipboard: the image is too large for one transfer");
      return;
    }
    XSetSelectionOwner(d, clipboard, win, CurrentTime);
    // XSetSelectionOwner has no reply, so asking for the owner is how success is known. The old
    // content is replaced only after that.
    if (XGetSelectionOwner(d, clipboard) != win) {
      w.result = base::fail("clipboard: could not take the CLIPBOARD selection");
      return;
    }
    owned = std::move(w.text);
    owned_png = w.png;
    owning = true;
    w.result = base::ok();
  }

  void handle_event(XEvent& ev) {
    // Extension event numbers are given out by the server at run time, so this one cannot be a
    // case label in the switch.
    if (ev.type == fixes_event + XFixesSelectionNotify) {
      auto& f = reinterpret_cast<XFixesSelectionNotifyEvent&>(ev);
      if (f.selection == clipboard) {
        uint32_t next = seq.load() + 1;
        // Zero is skipped when the counter wraps: after 4294967295 comes 1. The load and store
        // need no atomic add, as this thread is the sole writer.
        seq.store(next == 0 ? 1 : next);
        // The callback runs under change_mu, so on_change waits for a running callback to end, and
        // a callback that called on_change would deadlock.
        std::lock_guard lk(change_mu);
        if (changed) changed();
      }
      return;
    }
    switch (ev.type) {
      case SelectionRequest: serve(ev.xselectionrequest); break;
      case SelectionClear:
        if (ev.xselectionclear.selection == clipboard) {
          owning = false;
          owned.clear();
          owned.shrink_to_fit();
        }
        break;
      case SelectionNotify: on_notify(ev.xselection); break;
      case PropertyNotify: on_property(ev.xproperty); break;
      default: break;
    }
  }

  // The X server is gone: callers get their answer at once instead of a time-out, and
  // the thread waits on its wake pipe only (the server's socket reads as ready for ever).
  void answer_without_server(pollfd& wake_fd) {
    phase = Phase::Idle;
    {
      std::lock_guard lk(mu);
      if (read_req) {
        read_req->result = failure(ClipReadError::NoText);
        read_req = nullptr;
      }
      if (write_req) {
        write_req->result = base::fail("clipboard: the X server is gone");
        write_req = nullptr;
      }
      cv.notify_all();
    }
    wake_fd.revents = 0;
    ::poll(&wake_fd, 1, 1000);
    if (wake_fd.revents & POLLIN) {
      char buf[64];
      [[maybe_unused]] auto n = ::read(wake[0], buf, sizeof buf);
    }
  }

  void run() {
    base::set_current_thread_name("clipboard");
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake[0], POLLIN, 0}};
    while (!stop) {
      if (x11link::broken(d)) {
        answer_without_server(fds[1]);
        continue;
      }
      // Events are drained before requests are looked at, so a new read or write starts from the
      // latest known ownership.
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        handle_event(ev);
      }
      {
        std::unique_lock lk(mu);
        if (write_req) {
          do_write(*write_req);
          write_req = nullptr;
          cv.notify_all();
        }
        bool start = read_req && phase == Phase::Idle;
        size_t max = read_req ? read_req->max : 0;
        // start_read may end in finish_read, which locks mu again; std::mutex is not recursive.
        lk.unlock();
        if (start) start_read(max);
      }
      if (phase != Phase::Idle && steady::now() > deadline) finish_read(failure(ClipReadError::Occupied));
      // The calls above may have pulled events from the socket into Xlib's queue, where poll
      // cannot see them.
      if (XPending(d) > 0) continue;
      fds[0].revents = fds[1].revents = 0;
      // Requests and the end poke the wake pipe: idle, nothing needs a timer but a read's deadline.
      ::poll(fds, 2, phase != Phase::Idle ? 50 : 1000);
      if (fds[1].revents & POLLIN) {
        char buf[64];
        [[maybe_unused]] auto n = ::read(wake[0], buf, sizeof buf);
      }
    }
  }
};

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Clipboard::~X11Clipboard() = default;

// Sets up the connection, window, atoms and pipe, and starts the thread last, because run reads
// these fields without a lock. On an early return after Impl is made, its destructor releases what
// exists so far.
Result<std::unique_ptr<X11Clipboard>> X11Clipboard::open(const std::string& display) {
  auto d = x11link::open(display);
  if (!d) return base::fail(std::move(d.error()).with_context("clipboard"));
  auto impl = std::make_unique<Impl>();
  impl->d = *d;
  int fixes_error = 0;
  if (!XFixesQueryExtension(*d, &impl->fixes_event, &fixes_error)) {
    return base::fail("clipboard: the X server has no XFIXES extension");
  }
  impl->win = XCreateSimpleWindow(*d, DefaultRootWindow(*d), -10, -10, 1, 1, 0, 0, 0);
  // PropertyChangeMask brings the notices of INCR chunks. The selection events need no mask.
  XSelectInput(*d, impl->win, PropertyChangeMask);
  impl->clipboard = XInternAtom(*d, "CLIPBOARD", False);
  impl->utf8 = XInternAtom(*d, "UTF8_STRING", False);
  impl->targets = XInternAtom(*d, "TARGETS", False);
  impl->text_atom = XInternAtom(*d, "TEXT", False);
  impl->text_plain = XInternAtom(*d, "text/plain;charset=utf-8", False);
  impl->incr = XInternAtom(*d, "INCR", False);
  impl->image_png = XInternAtom(*d, "image/png", False);
  impl->prop = XInternAtom(*d, "ONDARA_CLIP", False);
  long max_req = XExtendedMaxRequestSize(*d);
  // XExtendedMaxRequestSize gives 0 when the server lacks big requests; the ordinary limit then
  // applies.
  if (max_req == 0) max_req = XMaxRequestSize(*d);
  // The limit is in 4-byte units, and 1024 bytes are kept back for the request itself: 65535 units
  // give 262140 - 1024 = 261116 bytes.
  impl->max_serve = static_cast<size_t>(max_req) * 4 - 1024;
  // Besides a new owner, the loss of one counts as a change, by its window being destroyed or its
  // client closing.
  XFixesSelectSelectionInput(*d, impl->win, impl->clipboard,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XSync(*d, False);
  if (::pipe(impl->wake) != 0) return base::fail("clipboard: no wake pipe");
  // The address stays valid when the unique_ptr is moved, and ~Impl joins the thread before the
  // object goes.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(impl)));
}

uint32_t X11Clipboard::sequence() const { return impl_->seq.load(); }

void X11Clipboard::on_change(std::function<void()> f) {
  std::lock_guard lk(impl_->change_mu);
  impl_->changed = std::move(f);
}

// Blocks for up to 3 seconds to get the slot and up to 3 more for the result. Running out of
// either is reported as Occupied, as is an owner that stays silent past the worker's deadline.
std::expected<ClipText, ClipReadFailure> X11Clipboard::read_text(size_t max_bytes) {
  Impl::ReadReq req;
  req.max = max_bytes;
  std::unique_lock lk(impl_->mu);
  // One read at a time; a second caller waits for the first.
  if (!impl_->cv.wait_for(lk, std::chrono::seconds(3), [&] { return impl_->read_req == nullptr; })) {
    return failure(ClipReadError::Occupied);
  }
  impl_->read_req = &req;
  impl_->poke();
  if (!impl_->cv.wait_for(lk, std::chrono::seconds(3), [&] { return req.result.has_value(); })) {
    // Takes the request back while mu is held, so the worker cannot reach req after this frame is
    // gone.
    impl_->read_req = nullptr;
    return failure(ClipReadError::Occupied);
  }
  return std::move(*req.result);
}

base::Status X11Clipboard::write_text(std::string text) { return write(std::move(text), false); }
base::Status X11Clipboard::write_png(std::string png) { return write(std::move(png), true); }

// The same handshake as read_text, through a slot of its own, so a write can be carried out while
// a read is waiting for its owner.
base::Status X11Clipboard::write(std::string text, bool png) {
  Impl::WriteReq req;
  req.text = std::move(text);
  req.png = png;
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_for(lk, std::chrono::seconds(3), [&] { return impl_->write_req == nullptr; })) {
    return base::fail("clipboard: busy");
  }
  impl_->write_req = &req;
  impl_->poke();
  if (!impl_->cv.wait_for(lk, std::chrono::seconds(3), [&] { return req.result.has_value(); })) {
    impl_->write_req = nullptr;
    return base::fail("clipboard: no answer from the clipboard thread");
  }
  return std::move(*req.result);
}

}  // namespace platform
