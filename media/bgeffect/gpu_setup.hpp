// Choosing the graphics adapter for the effect and the texts of the card's
// failures: the rank table, the refusal of software adapters, the device-lost
// and uncaptured-error texts, and the device error slot they fill once.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace bgeffect::gpu {

enum class DeviceType { Discrete, Integrated, Virtual, Other, Cpu };

struct AdapterInfo {
  std::string name;
  DeviceType type = DeviceType::Other;
};

int rank(DeviceType t);
// Index into `adapters` of the one to use, or "no graphics adapter" /
// "only a software adapter (names)".
Result<size_t> choose_adapter(const std::vector<AdapterInfo>& adapters);
// "{trimmed name} ({back-end})".
std::string adapter_label(std::string_view name, std::string_view backend);

enum class LostReason { Unknown, Destroyed };
std::string device_lost_text(LostReason reason, std::string_view message);
std::string uncaptured_error_text(bool out_of_memory, std::string_view description,
                                  const std::vector<std::string>& causes);

// Filled by the first device loss or uncaptured error, never overwritten.
class DeviceErrorSlot {
 public:
  void offer(std::string text);
  std::optional<std::string> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> text_;
};

// The Vulkan adapters of this machine.
Result<std::vector<AdapterInfo>> vulkan_adapter_list();

}  // namespace bgeffect::gpu
