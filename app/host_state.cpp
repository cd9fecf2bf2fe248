/*
 * Builds and updates the shared host record, and reads the start-up settings that come from the
 * environment and the configuration folder. A HostStateInit is moved into one HostState; send_msg,
 * the status setters and answer_request then change it, each working on one Locked field at a
 * time. The counters beside those fields are relaxed atomics, so two figures read together may
 * come from slightly different moments. A number from next_request_number ties an answer to the
 * request it was given for.
 */
#include "app/host_state.hpp"

#include <limits>
#include <random>
#include <system_error>

#include "app/config_dir.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"

namespace app_core {

// Times above 32 bits are cut to the largest uint32_t before they enter the sum or the maximum:
// 5,000,000,000 us counts as 4,294,967,295. Sum and count change in two steps, so a reader may see
// one without the other.
void FrameStats::add(uint64_t us) {
  const uint32_t clamped = us > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : uint32_t(us);
  sum_us.fetch_add(clamped, std::memory_order_relaxed);
  count.fetch_add(1, std::memory_order_relaxed);
  uint32_t prev = max_us.load(std::memory_order_relaxed);
  // A failed exchange reloads prev with the current maximum, so the loop ends as soon as another
  // thread has stored an equal or larger time.
  while (clamped > prev && !max_us.compare_exchange_weak(prev, clamped, std::memory_order_relaxed)) {
  }
}

SeededHash::SeededHash() {
  // Drawn once and then shared, so all hash objects of a process agree, and a copied or rebuilt
  // map finds its keys under the same hash.
  static const uint64_t process_seed = [] {
    std::random_device rd;
    return (uint64_t(rd()) << 32) ^ rd();
  }();
  seed = process_seed;
}

// Each step on the 64-bit value can be undone, so two different v never give the same z; the seed
// only changes where they land. For v = 0 the product is 0 and the seed alone is mixed.
size_t SeededHash::operator()(uint32_t v) const noexcept {
  // splitmix64 finaliser over the seeded value
  uint64_t z = seed ^ (uint64_t(v) * 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return size_t(z ^ (z >> 31));
}

// Fields not named here start with the defaults from their declarations. picture_watch gets the
// start time so that its ages are measured from start-up rather than from 0.
HostState::HostState(HostStateInit init)
    : relay_url(std::move(init.relay_url)),
      password(std::move(init.password)),
      device_name(std::move(init.device_name)),
      download_dir(std::move(init.download_dir)),
      updates_disabled(init.updates_disabled ? 1 : 0),
      clipboard_enabled(init.clipboard_enabled ? 1 : 0),
      picture_watch(PictureWatch::reset_at(init.start_ms)) {}

void HostState::send_msg(proto::Msg msg) {
  if (std::holds_alternative<proto::NeedKeyframe>(msg)) pending_keyframes.fetch_add(1, std::memory_order_relaxed);
  // Tested before the move below, after which msg may no longer hold its content.
  const bool input = proto::is_pointer_or_key(msg);
  outgoing.with([&](std::optional<base::Sender<proto::Msg>>& tx) {
    // Input counts only once it is queued; a message that goes nowhere is not input sent.
    if (tx && tx->send(std::move(msg)) && input) pending_input.fetch_add(1, std::memory_order_relaxed);
  });
}

void HostState::set_status(std::string text) { viewer_status.set(std::move(text)); }

void HostState::set_host_status(std::string text) { status.set(std::move(text)); }

std::shared_ptr<HostState> make_host_state(HostStateInit init) { return std::make_shared<HostState>(std::move(init)); }

// Number and answer are stored in one set, so a reader cannot pair the answer to one request with
// the number of another. A later answer overwrites an earlier one.
void answer_request(HostState& shared, uint64_t number, uint8_t answer) {
  shared.request_answer.set(RequestAnswer{number, answer});
}

uint64_t next_request_number() {
  // Numbers start at 1, so the default RequestAnswer with number 0 matches no request.
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1) + 1;
}

}  // namespace app_core

namespace main {
namespace {

// A variable that is set but not valid UTF-8 counts as unset, which lets default_download_dir go
// on to its next choice.
std::optional<std::string> unicode_env(const char* name) {
  auto v = base::env(name);
  if (!v || !base::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// Looks at the entry itself and does not follow links, so a link with a missing target still
// counts. Any error reads as "no entry", without an exception.
bool entry_exists(const std::filesystem::path& p) {
  std::error_code ec;
  (void)std::filesystem::symlink_status(p, ec);
  return !ec;
}

}  // namespace

std::filesystem::path default_download_dir() {
  auto home = unicode_env("USERPROFILE");
  if (!home) home = unicode_env("HOME");
  if (home) return std::filesystem::path(*home) / "Downloads" / "Ondara";
  return app_settings::config_dir() / "files";
}

// With neither entry present both features are on: this returns true and updates_disabled_at_start
// returns false. Only the name matters, so an empty file is enough.
bool clipboard_enabled_at_start() { return !entry_exists(app_settings::config_dir() / "noclip"); }

bool updates_disabled_at_start() { return entry_exists(app_settings::config_dir() / "noupdate"); }

}  // namespace main
