/*
 * Supplies a graph backend without devices: opening, binding and building calls fail with an error
 * text, while the device walk simply ends. It holds no state, so stop and release have nothing to
 * undo.
 */
#include "platform/dshow_graph.hpp"

#include <cstdio>

namespace dshow {
namespace {

constexpr uint32_t kClassNotRegistered = 0x80040154;

// No DirectShow here: the category is empty and every call reports the missing class.
class NoDirectShow final : public GraphBackend {
 public:
  Status open_enumerator() override { return base::fail(hresult_text(kClassNotRegistered, "Klasse nicht registriert")); }
  std::optional<DeviceEntry> next_device() override { return std::nullopt; }
  Status bind_source() override { return base::fail(hresult_text(kClassNotRegistered, "")); }
  Status step(Step) override { return base::fail(hresult_text(kClassNotRegistered, "")); }
  Result<ConnectedType> connected_type() override { return base::fail(hresult_text(kClassNotRegistered, "")); }
  // Fails for an empty span too, so not even a size is reported.
  Result<uint32_t> current_buffer(std::span<uint8_t>) override { return base::fail(hresult_text(kClassNotRegistered, "")); }
  void stop() override {}
  void release() override {}
};

}  // namespace

std::unique_ptr<GraphBackend> system_backend() { return std::make_unique<NoDirectShow>(); }

std::string hresult_text(uint32_t code, std::string_view message) {
  char buf[16];
  // Pads to eight digits: code 5 without a message gives "0x00000005", with "X" it gives "X
  // (0x00000005)".
  std::snprintf(buf, sizeof buf, "0x%08X", code);
  if (message.empty()) return buf;
  return std::string(message) + " (" + buf + ")";
}

}  // namespace dshow
