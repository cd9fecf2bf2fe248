/*
 * Lists the modes of an attached monitor, switches its resolution and puts the earlier mode back.
 * Each lookup fetches the monitor list afresh from the DisplayAccess handed in, so an index is
 * judged against what is attached at that moment. set_resolution stores the current mode in
 * PriorModes before it applies the new one, and restore_display_mode takes that entry out again.
 * The overloads at the end bind the same functions to the system display and the process-wide
 * record.
 */
#include "host/display_modes.hpp"

#include <algorithm>

#include "host/host_log.hpp"
#include "base/text_format.hpp"

namespace hostside {
namespace {

class SystemDisplay final : public DisplayAccess {
 public:
  Result<std::vector<platform::AttachedOutput>> attached() override { return platform::x11_attached_outputs(); }
  std::expected<void, platform::ModeChangeError> apply(size_t index, uint32_t w, uint32_t h) override {
    return platform::x11_apply_mode(index, w, h);
  }
};

Result<platform::AttachedOutput> find_output(DisplayAccess& d, size_t index) {
  auto list = d.attached();
  // A failed listing counts as zero monitors, so callers get the same not-found error for it.
  size_t n = list ? list->size() : 0;
  if (index >= n) return base::fail(base::fmt("Monitor {} nicht gefunden ({} angeschlossen)", index + 1, n));
  return (*list)[index];
}

}  // namespace

DisplayAccess& system_display_access() {
  static SystemDisplay d;
  return d;
}

void PriorModes::record(size_t index, DisplayMode mode) {
  std::lock_guard lk(mu_);
  // try_emplace leaves an existing entry alone: after 2560x1440 to 1920x1080 to 1280x720, the
  // record still says 2560x1440.
  modes_.try_emplace(index, mode);
}

std::optional<DisplayMode> PriorModes::take(size_t index) {
  std::lock_guard lk(mu_);
  auto it = modes_.find(index);
  if (it == modes_.end()) return std::nullopt;
  // Copied out before the erase, which invalidates the iterator. With the entry gone, a second
  // restore does nothing and the next change records afresh.
  DisplayMode m = it->second;
  modes_.erase(it);
  return m;
}

std::optional<DisplayMode> PriorModes::peek(size_t index) const {
  std::lock_guard lk(mu_);
  auto it = modes_.find(index);
  if (it == modes_.end()) return std::nullopt;
  return it->second;
}

PriorModes& process_prior_modes() {
  static PriorModes p;
  return p;
}

Result<std::string> display_device_name(DisplayAccess& d, size_t index) {
  auto o = find_output(d, index);
  if (!o) return base::fail(o.error());
  return o->name;
}

std::vector<DisplayMode> display_modes(DisplayAccess& d, size_t index) {
  auto o = find_output(d, index);
  if (!o) return {};
  std::vector<DisplayMode> out;
  for (const auto& m : o->modes) {
    if (m.w < 800) continue;
    DisplayMode dm{m.w, m.h};
    if (std::find(out.begin(), out.end(), dm) == out.end()) out.push_back(dm);
  }
  // Pixel count in 64 bits: a bogus mode must not wrap into a small one.
  std::stable_sort(out.begin(), out.end(), [](const DisplayMode& a, const DisplayMode& b) {
    return uint64_t{a.first} * a.second > uint64_t{b.first} * b.second;
  });
  // Cut after the sort, so the smallest modes are the ones dropped.
  if (out.size() > 24) out.resize(24);
  return out;
}

Status apply_display_mode(DisplayAccess& d, size_t index, uint32_t width, uint32_t height) {
  auto o = find_output(d, index);
  if (!o) return base::fail(o.error());
  if (auto r = d.apply(index, width, height); !r) {
    return base::fail(base::fmt("Windows lehnt {}x{} ab (Code {})", width, height, r.error().code));
  }
  log_capture(base::fmt("Aufloesung auf {}x{} gestellt", width, height));
  return base::ok();
}

Status set_resolution(DisplayAccess& d, PriorModes& prior, size_t index, uint32_t width, uint32_t height) {
  auto o = find_output(d, index);
  if (!o) return base::fail(o.error());
  // Checked before recording: a zero size must not become the mode to return to.
  if (o->current.w == 0 || o->current.h == 0) return base::fail("aktuelle Aufloesung unlesbar");
  if (o->current.w == width && o->current.h == height) return base::ok();
  prior.record(index, {o->current.w, o->current.h});
  return apply_display_mode(d, index, width, height);
}

Status restore_display_mode(DisplayAccess& d, PriorModes& prior, size_t index) {
  // The entry is used up even when applying it fails, so a later call does not try again.
  auto m = prior.take(index);
  if (!m) return base::ok();
  return apply_display_mode(d, index, m->first, m->second);
}

std::vector<DisplayMode> display_modes(size_t index) { return display_modes(system_display_access(), index); }
Status set_resolution(size_t index, uint32_t width, uint32_t height) {
  return set_resolution(system_display_access(), process_prior_modes(), index, width, height);
}
Status restore_display_mode(size_t index) {
  return restore_display_mode(system_display_access(), process_prior_modes(), index);
}

}  // namespace hostside
