// Arbitrary input messages through the input gate and the injector: nothing may
// crash, land outside the monitor or stay pressed after the session ends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "host/input_gate.hpp"
#include "tests/host/fakes.hpp"

namespace {

// Turns the input bytes into a series of protocol messages, passes each through one gate cycle
// against fake input and clipboard backends, and then finishes the gate. Reader hands out the
// bytes, and next_msg spends one on the kind and the rest on the fields. The events the fake
// backend recorded are then replayed as text to find moves outside the capture rectangle and keys
// or buttons left down.
struct Reader {
  const uint8_t* p;
  size_t n;
  template <class T>
  T get() {
    T v{};
    // A value cut off by the end of the input keeps zeros in its remaining bytes instead of
    // failing: with two bytes left, a uint32_t takes both and n becomes 0.
    size_t k = n < sizeof(T) ? n : sizeof(T);
    std::memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
  }
};

proto::Msg next_msg(Reader& r) {
  switch (r.get<uint8_t>() % 10) {
    // Braced initialisers are evaluated left to right, so the fields take their bytes in the order
    // written; function arguments in parentheses would not promise that.
    case 0: return proto::MouseMove{r.get<int32_t>(), r.get<int32_t>()};
    case 1: return proto::MouseDelta{r.get<int32_t>(), r.get<int32_t>()};
    case 2: return proto::MouseButton{r.get<uint8_t>(), (r.get<uint8_t>() & 1) != 0};
    case 3: return proto::Wheel{r.get<int32_t>()};
    case 4: return proto::Key{r.get<uint32_t>(), (r.get<uint8_t>() & 1) != 0, (r.get<uint8_t>() & 1) != 0};
    case 5: return proto::KeyVk{r.get<uint16_t>(), (r.get<uint8_t>() & 1) != 0, (r.get<uint8_t>() & 1) != 0};
    case 6: return proto::Special{r.get<uint8_t>()};
    case 7: {
      size_t len = r.get<uint8_t>();
      // The length byte may promise more than is left, so 200 with 5 bytes remaining gives a text
      // of 5.
      len = len < r.n ? len : r.n;
      std::string t(reinterpret_cast<const char*>(r.p), len);
      r.p += len;
      r.n -= len;
      return proto::Clipboard{t};
    }
    case 8: return proto::SetResolution{r.get<uint32_t>(), r.get<uint32_t>()};
    default: return proto::FileAck{r.get<uint32_t>(), r.get<uint64_t>()};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hosttest;
  static bool env = [] {
    setenv("VN_CONFIG", "/tmp/ondara-fuzz-config", 1);
    return true;
  }();
  (void)env;
  TestWatch tw;
  FakeInput input;
  input.layout['A'] = LayoutKey{65, true};
  FakeClipboard clip;
  HostBarFlags bar;
  ControllerSlot slot;
  auto [tx, rx] = base::channel<proto::Msg>();
  InputGateArgs a;
  a.input = std::move(rx);
  a.send = [](const proto::Msg&) { return true; };
  a.capture_rect = [] { return ScreenRect{-100, 50, 640, 480}; };
  a.clipboard_allowed = true;
  a.backend = &input;
  a.clipboard = &clip;
  a.bar = &bar;
  a.slot = &slot;
  a.watch = &tw.watch;
  a.clock = tw.clock;
  {
    InputGateLoop gate(std::move(a));
    Reader r{data, size};
    // Each message uses up at least its kind byte, so the loop ends.
    while (r.n > 0) {
      tx.send(next_msg(r));
      gate.cycle(std::chrono::nanoseconds(0));
    }
    gate.finish();
  }
  std::set<std::string> down;
  for (const auto& e : input.events) {
    int x = 0, y = 0;
    // The rectangle starts at -100,50 and measures 640 by 480, so the last point allowed is
    // 539,529.
    if (std::sscanf(e.c_str(), "move %d,%d", &x, &y) == 2 && (x < -100 || x >= 540 || y < 50 || y >= 530)) abort();
    if (e.starts_with("vk ") || e.starts_with("btn ")) {
      std::string key = e.substr(0, e.rfind(' '));
      // A trailing 'e' is dropped so that both spellings count as one key: "vk 65e down" is
      // cleared by "vk 65 up".
      if (key.back() == 'e') key.pop_back();
      if (e.ends_with(" down")) down.insert(key);
      else down.erase(key);
    }
  }
  if (!down.empty()) abort();
  return 0;
}
