/*
 * Listens for X11 keyboard and mouse events: injected ones only raise a counter, local ones also
 * stamp the bar's last-input time.
 */
#include "host/local_input_watch.hpp"

#include "platform/x11_local_input.hpp"

namespace hostside {

struct LocalInputWatch::Impl {
  std::unique_ptr<platform::X11LocalInput> source;
};

LocalInputWatch::~LocalInputWatch() = default;

bool LocalInputWatch::ready() const { return impl_ && impl_->source && impl_->source->ready(); }

Result<std::unique_ptr<LocalInputWatch>> LocalInputWatch::start(HostBarFlags& bar, std::shared_ptr<base::Clock> clock) {
  std::unique_ptr<LocalInputWatch> w(new LocalInputWatch());
  // The callback shares ownership of both counters, so it can use them without the watch; the bar
  // is held by plain reference and must outlive the source.
  auto local = w->local_;
  auto injected = w->injected_;
  auto src = platform::X11LocalInput::start([&bar, clock, local, injected](const platform::RawInputEvent& e) {
    if (e.injected) {
      injected->fetch_add(1);
      return;
    }
    local->fetch_add(1);
    bar.last_local_input.store(clock_ms(*clock));
  });
  if (!src) return base::fail(src.error());
  w->impl_ = std::make_unique<Impl>();
  w->impl_->source = std::move(*src);
  return w;
}

}  // namespace hostside
