// The graphics adapters the Vulkan loader reports, with their device types.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace platform {

enum class VulkanDeviceType : uint8_t { Other, Integrated, Discrete, Virtual, Cpu };

struct VulkanAdapter {
  std::string name;
  VulkanDeviceType type = VulkanDeviceType::Other;
  uint32_t api_version = 0;
};

// An error when there is no Vulkan loader or it cannot make an instance.
Result<std::vector<VulkanAdapter>> vulkan_adapters();

}  // namespace platform
