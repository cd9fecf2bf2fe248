/*
 * Watches raw key presses, button presses and pointer motion from a thread of its own and reports
 * each to a callback, marked as injected when its source is an XTest device. start() opens the
 * connection, checks XInput 2 and makes a wake pipe before the thread begins. From then on the
 * thread alone uses the connection, until the destructor sets stop, writes to the pipe and joins.
 * The set of XTest ids is filled before the thread starts and again at each hierarchy change.
 */
#include "platform/x11_local_input.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/thread.hpp"
#include "platform/x11_link.hpp"

namespace platform {

// The server puts XTEST in the names it gives these devices, as in "Virtual core XTEST pointer",
// also for masters added later.
bool is_xtest_device_name(std::string_view name) { return name.find("XTEST") != std::string_view::npos; }

std::set<int> xtest_device_ids(Display* d) {
  std::set<int> ids;
  int n = 0;
  XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &n);
  for (int i = 0; i < n; ++i)
    if (info[i].name && is_xtest_device_name(info[i].name)) ids.insert(info[i].deviceid);
  if (info) XIFreeDeviceInfo(info);
  return ids;
}

struct X11LocalInput::Impl {
  Display* d = nullptr;
  int xi_opcode = 0;
  int wake[2] = {-1, -1};
  std::atomic<bool> stop{false};
  std::atomic<bool> ready{false};
  std::function<void(const RawInputEvent&)> on_event;
  std::set<int> xtest_devices;
  std::thread thread;

  // Also runs for a half-built Impl when start() fails, hence the checks on the pipe and the
  // thread. The join must come before the closes, because run() uses the pipe and the display.
  ~Impl() {
    stop = true;
    if (wake[1] >= 0) {
      char c = 1;
      [[maybe_unused]] auto n = ::write(wake[1], &c, 1);
    }
    if (thread.joinable()) thread.join();
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
    x11link::close(d);
  }

  void scan_devices() { xtest_devices = xtest_device_ids(d); }

  void run() {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    unsigned char hier[XIMaskLen(XI_LASTEVENT)] = {};
    // Hierarchy changes may only be selected for all devices, raw input for the masters.
    XIEventMask masks[2] = {{XIAllMasterDevices, sizeof(bits), bits}, {XIAllDevices, sizeof(hier), hier}};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawMotion);
    XISetMask(hier, XI_HierarchyChanged);
    base::set_current_thread_name("local-input");
    XISelectEvents(d, DefaultRootWindow(d), masks, 2);
    // Makes the server handle the selection before ready turns true.
    XSync(d, False);
    ready = true;
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake[0], POLLIN, 0}};
    // A server gone: nothing more to watch (its fd would read as ready for ever).
    while (!stop && !x11link::broken(d)) {
      // Xlib may already hold events in its own queue, which poll() on the socket cannot see, so
      // the queue is emptied before each wait.
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type != GenericEvent || ev.xcookie.extension != xi_opcode) continue;
        if (!XGetEventData(d, &ev.xcookie)) continue;
        int type = ev.xcookie.evtype;
        if (type == XI_HierarchyChanged) {
          scan_devices();
        } else {
          auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
          RawInputEvent out;
          out.injected = xtest_devices.contains(raw->sourceid);
          out.key = type == XI_RawKeyPress;
          if (on_event) on_event(out);
        }
        XFreeEventData(d, &ev.xcookie);
      }
      // The wait below ends on X traffic, on the wake byte or after 200 ms, and then stop and the
      // connection are checked again. The byte is not read, since it is written only at the end.
      if (stop) break;
      ::poll(fds, 2, 200);
    }
  }
};

X11LocalInput::X11LocalInput(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11LocalInput::~X11LocalInput() = default;

bool X11LocalInput::ready() const { return impl_->ready; }

Result<std::unique_ptr<X11LocalInput>> X11LocalInput::start(std::function<void(const RawInputEvent&)> on_event,
                                                            const std::string& display) {
  auto d = x11link::open(display);
  if (!d) return base::fail(std::move(d.error()).with_context("local input"));
  auto impl = std::make_unique<Impl>();
  // From here the Impl owns the display, so the failure returns below close it.
  impl->d = *d;
  int ev = 0, err = 0;
  if (!XQueryExtension(*d, "XInputExtension", &impl->xi_opcode, &ev, &err)) {
    return base::fail("local input: the X server has no XInput extension");
  }
  int major = 2, minor = 2;
  if (XIQueryVersion(*d, &major, &minor) != Success) return base::fail("local input: XInput 2 not available");
  if (::pipe(impl->wake) != 0) return base::fail("local input: no wake pipe");
  impl->on_event = std::move(on_event);
  impl->scan_devices();
  // The Impl stays at its heap address when the unique_ptr moves into the new object, so the
  // thread's pointer remains valid.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<X11LocalInput>(new X11LocalInput(std::move(impl)));
}

}  // namespace platform
