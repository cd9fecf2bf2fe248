/*
 * Turns JSON control events into input on this PC, on a thread of its own. Items pass from the
 * handle's sender through a channel to ControlLoop::round, which checks the sender against
 * shared->allowed, parses the text and either injects the message or puts a notice into
 * shared->slot. Status texts and changed clipboard text go back through reply. The handle steers
 * the thread only through the ControlShared state and the channel: allowed 0 means nobody may
 * control, and stop ends the loop, which lets go of held keys and buttons first.
 */
#include "meet/control/steuer.hpp"

#include <algorithm>
#include <limits>
#include <thread>

#include "app/i18n.hpp"
#include "base/json.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "host/clipboard_sync.hpp"
#include "host/host_log.hpp"
#include "host/input_gate.hpp"
#include "host/input_injector.hpp"
#include "host/pointer_session.hpp"
#include "base/text_format.hpp"

namespace meetsteuer {

using json = nlohmann::json;

namespace {

// Upper limit for one wait, so that with no events arriving a changed grant, a stop or new
// clipboard text is still noticed about every 40 ms.
constexpr auto kRoundWait = std::chrono::milliseconds(40);
constexpr char kSasRefused[] = "Strg+Alt+Entf geht nur über die normale Fernsteuerung (Dienst)";

// A JSON integer that fits a signed 64-bit number; floating-point values never qualify.
std::optional<int64_t> integer(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  // Tested first because is_number_integer is also true for unsigned values, and 2^63 would then
  // turn negative.
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    return std::nullopt;
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

std::optional<bool> boolean(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// The pointer leads into the JSON object itself and is valid only while that object lives
// unchanged.
const std::string* text(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

bool is_control_char(char32_t c) { return c <= 31 || (c >= 127 && c <= 159); }

std::string first_chars(std::string_view s, size_t n) {
  auto cps = base::utf8_decode(s);
  if (cps.size() > n) cps.resize(n);
  return base::utf8_encode(cps);
}

}  // namespace

// Quantities are limited, identifiers are not: x 12000 becomes 10000 and 50 wheel lines become 20,
// but button 5 or vk 255 rejects the event. A missing "down" rejects it as well, while "named" and
// "ext" default to false.
std::optional<Converted> convert_event(const json& v) {
  if (!v.is_object()) return std::nullopt;
  const std::string* t = text(v, "t");
  if (!t) return std::nullopt;
  if (*t == "MouseMove") {
    auto x = integer(v, "x"), y = integer(v, "y");
    if (!x || !y) return std::nullopt;
    return proto::Msg{proto::MouseMove{static_cast<int32_t>(std::clamp<int64_t>(*x, 0, 10000)),
                                       static_cast<int32_t>(std::clamp<int64_t>(*y, 0, 10000))}};
  }
  if (*t == "MouseButton") {
    auto b = integer(v, "button");
    auto down = boolean(v, "down");
    if (!b || *b < 0 || *b > 4 || !down) return std::nullopt;
    return proto::Msg{proto::MouseButton{static_cast<uint8_t>(*b), *down}};
  }
  if (*t == "Wheel") {
    auto l = integer(v, "lines");
    if (!l) return std::nullopt;
    return proto::Msg{proto::Wheel{static_cast<int32_t>(std::clamp<int64_t>(*l, -20, 20))}};
  }
  if (*t == "Key") {
    auto c = integer(v, "code");
    auto down = boolean(v, "down");
    if (!c || *c < 0 || *c > 0x10FFFF || !down) return std::nullopt;
    return proto::Msg{proto::Key{static_cast<uint32_t>(*c), boolean(v, "named").value_or(false), *down}};
  }
  if (*t == "KeyVk") {
    auto vk = integer(v, "vk");
    auto down = boolean(v, "down");
    if (!vk || *vk < 1 || *vk > 254 || !down) return std::nullopt;
    return proto::Msg{proto::KeyVk{static_cast<uint16_t>(*vk), boolean(v, "ext").value_or(false), *down}};
  }
  if (*t == "Special") {
    auto c = integer(v, "code");
    if (!c || *c < 1 || *c > 6) return std::nullopt;
    return proto::Msg{proto::Special{static_cast<uint8_t>(*c)}};
  }
  if (*t == "Clipboard") {
    const std::string* s = text(v, "text");
    if (!s) return std::nullopt;
    return proto::Msg{proto::Clipboard{first_chars(*s, kClipboardMaxChars)}};
  }
  if (*t == "hello") return ControlNotice{notice::Hello{}};
  if (*t == "bye") return ControlNotice{notice::Bye{}};
  if (*t == "fallback") {
    const std::string* s = text(v, "why");
    std::vector<char32_t> kept;
    // A missing "why" still yields the notice, with an empty text. The limit counts the characters
    // kept, so skipped control characters do not use it up.
    if (s) {
      for (char32_t c : base::utf8_decode(*s)) {
        if (is_control_char(c)) continue;
        kept.push_back(c);
        if (kept.size() == kFallbackWhyMax) break;
      }
    }
    return ControlNotice{notice::Fallback{base::utf8_encode(kept)}};
  }
  return std::nullopt;
}

std::optional<Converted> convert_event_text(std::string_view s) {
  // With exceptions switched off, malformed text comes back as a discarded value instead of
  // throwing.
  json v = json::parse(s, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return convert_event(v);
}

struct ControlLoop::Impl {
  base::Receiver<meetsig::CtlItem> rx;
  std::shared_ptr<ControlShared> shared;
  Reply reply;
  ControlDeps deps;
  std::unique_ptr<hostside::InputInjector> inj;
  hostside::ClipboardSync clip;
  base::Clock::time_point started{};
  uint64_t prev_allowed = 0;
  bool prev_local = false;
  bool ended = false;

  bool local_recent() const {
    return hostside::gate_state(*deps.bar, hostside::clock_ms(*deps.clock)) != hostside::InputGate::Open;
  }
  void release_if_held() {
    if (!inj->held_keys.empty() || !inj->held_buttons.empty()) hostside::release_held_keys(*inj);
  }
  void send(uint64_t to, json ev) {
    if (reply) reply(to, ev);
  }
  // Reached from the constructor, round and the destructor, so only the first call acts. Keys must
  // be released before inj is reset, because releasing goes through the injector.
  void finish() {
    if (ended) return;
    ended = true;
    release_if_held();
    rx.close();
    inj.reset();  // ends the pointer session
  }
};

ControlLoop::ControlLoop(base::Receiver<meetsig::CtlItem> rx, std::shared_ptr<ControlShared> shared, Reply reply,
                         ControlDeps deps)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  // Clock, watch and bar fall back to the process-wide ones. The backend has no fallback and must
  // be set, as it is dereferenced below; the clipboard is handed on as it is.
  if (!deps.clock) deps.clock = base::system_clock();
  if (!deps.watch) deps.watch = &hostside::process_pointer_watch();
  if (!deps.bar) deps.bar = &hostside::process_host_bar_flags();
  m.rx = std::move(rx);
  m.shared = std::move(shared);
  m.reply = std::move(reply);
  m.deps = deps;
  m.inj = hostside::begin_pointer_session(*deps.backend, *deps.watch);
  m.started = deps.clock->now();
  m.clip = hostside::make_clipboard_sync(deps.clipboard, m.started);
  // A stop set before the thread got going ends the session here, and the first round returns
  // false.
  if (m.shared->stop.load()) m.finish();
}

ControlLoop::~ControlLoop() { impl_->finish(); }

bool ControlLoop::round(std::chrono::nanoseconds wait) {
  Impl& m = *impl_;
  if (m.ended) return false;
  const uint64_t allowed = m.shared->allowed.load();
  if (allowed != m.prev_allowed) {
    // Keys held by the previous controller are let go before an event of the next one can run.
    m.release_if_held();
    // Swallows the text that was on the clipboard before, so it is not sent to a new controller.
    if (allowed != 0) (void)hostside::poll_clipboard(m.clip, m.deps.clock->now());
    m.prev_allowed = allowed;
  }
  const bool local = m.local_recent();
  // Acts only when the gate leaves Open, so that remotely held keys do not mix with what the
  // person at this PC is doing.
  if (local && !m.prev_local) m.release_if_held();
  m.prev_local = local;

  base::RecvStatus status = base::RecvStatus::Timeout;
  auto item = m.rx.recv_timeout(wait, &status);
  bool poll = true;
  if (item) {
    const auto& [from, value] = *item;
    if (allowed == 0 || allowed != from) {
      poll = false;
      // Logging stops after kRefusalLogLimit entries for this loop; later events are refused
      // silently.
      if (refusals_ < kRefusalLogLimit) {
        ++refusals_;
        hostside::log_capture(
            base::fmt("meeting control: event from participant {} refused (allowed: {})", from, allowed));
      }
    } else if (auto conv = convert_event_text(value)) {
      if (auto* msg = std::get_if<proto::Msg>(&*conv)) {
        const auto* special = std::get_if<proto::Special>(msg);
        // This code is never injected; the sender gets a status text instead.
        if (special && special->code == 1) {
          m.send(from, json{{"t", "status"}, {"msg", std::string(i18n::tr_literal(kSasRefused))}});
        } else if (hostside::is_input_message(*msg) && m.local_recent()) {
          poll = false;
        } else {
          // Read anew for each message, so a changed region applies from the next event on.
          const auto r = m.shared->region();
          const hostside::ScreenRect rect{r.x, r.y, static_cast<uint32_t>(r.width), static_cast<uint32_t>(r.height)};
          if (auto st = hostside::inject_input(*m.inj, m.clip, *msg, rect, true))
            m.send(from, json{{"t", "status"}, {"msg", *st}});
        }
      } else {
        m.shared->slot.push({from, std::get<ControlNotice>(*conv)});
      }
    }
  }
  if (poll) {
    // Clipboard text goes out only if the grant is the same as at the start of the round. After a
    // change the next round first swallows the old text.
    const uint64_t now_allowed = m.shared->allowed.load();
    if (now_allowed != 0 && now_allowed == allowed) {
      if (auto t = hostside::poll_clipboard(m.clip, m.deps.clock->now()))
        m.send(now_allowed, json{{"t", "Clipboard"}, {"text", std::move(*t)}});
    }
  }
  if (m.shared->stop.load() || status == base::RecvStatus::Closed) {
    m.finish();
    return false;
  }
  return true;
}

void control_input_thread(base::Receiver<meetsig::CtlItem> rx, std::shared_ptr<ControlShared> shared, Reply reply,
                          ControlDeps deps) {
  ControlLoop loop(std::move(rx), std::move(shared), std::move(reply), deps);
  // The body is empty because round itself waits for an item, so the loop does not spin.
  while (loop.round(kRoundWait)) {
  }
}

// Releasing first stops the loop this handle steered so far. The moved-from handle loses its
// shared state, so its own release cannot stop the loop taken over here.
ControlInputHandle& ControlInputHandle::operator=(ControlInputHandle&& o) noexcept {
  if (this != &o) {
    release();
    tx_ = std::move(o.tx_);
    shared_ = std::move(o.shared_);
  }
  return *this;
}

// Does not wait for the thread, which runs detached with its own reference to the shared state and
// leaves at the end of a round. A second call finds shared_ empty and changes no flags.
void ControlInputHandle::release() {
  if (shared_) {
    shared_->allowed.store(0);
    shared_->stop.store(true);
  }
  tx_ = base::Sender<meetsig::CtlItem>();
  shared_.reset();
}

ControlInputHandle start_control_input(std::shared_ptr<ControlShared> shared, Reply reply, ControlDeps deps,
                                       std::shared_ptr<void> keep) {
  auto [tx, rx] = base::channel<meetsig::CtlItem>();
  try {
    // shared is copied because the handle below needs it too. keep sits in the closure and so
    // outlives the loop, whose destructor may still use the backend to release keys.
    std::thread([rx = std::move(rx), shared, reply = std::move(reply), deps, keep = std::move(keep)]() mutable {
      base::set_current_thread_name("meet-control-input");
      control_input_thread(std::move(rx), std::move(shared), std::move(reply), deps);
    }).detach();
  } catch (const std::system_error&) {
    // Not reported: without the thread the grant simply executes nothing.
  }
  return ControlInputHandle(std::move(tx), std::move(shared));
}

}  // namespace meetsteuer
