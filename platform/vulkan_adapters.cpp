/*
 * Lists the graphics adapters by creating a short-lived Vulkan instance, copying out each device's
 * name, API version and type, and destroying the instance again. It asks for no layers or
 * extensions and creates no logical device, so no window or surface is involved.
 */
#include "platform/vulkan_adapters.hpp"

#include <vulkan/vulkan.h>

namespace platform {

Result<std::vector<VulkanAdapter>> vulkan_adapters() {
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "bg-effect";
  app.apiVersion = VK_API_VERSION_1_1;
  VkInstanceCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  ci.pApplicationInfo = &app;
  VkInstance inst = VK_NULL_HANDLE;
  if (VkResult r = vkCreateInstance(&ci, nullptr, &inst); r != VK_SUCCESS)
    return base::fail("Vulkan instance: error " + std::to_string(int(r)));
  uint32_t n = 0;
  vkEnumeratePhysicalDevices(inst, &n, nullptr);
  std::vector<VkPhysicalDevice> devs(n);
  // The first call only counts; this one fills the array and writes back the number of handles
  // stored, which the loop uses.
  if (n) vkEnumeratePhysicalDevices(inst, &n, devs.data());
  std::vector<VulkanAdapter> out;
  for (uint32_t i = 0; i < n; ++i) {
    VkPhysicalDeviceProperties p{};
    vkGetPhysicalDeviceProperties(devs[i], &p);
    VulkanAdapter a;
    a.name = p.deviceName;
    a.api_version = p.apiVersion;
    switch (p.deviceType) {
      case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: a.type = VulkanDeviceType::Integrated; break;
      case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: a.type = VulkanDeviceType::Discrete; break;
      case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: a.type = VulkanDeviceType::Virtual; break;
      case VK_PHYSICAL_DEVICE_TYPE_CPU: a.type = VulkanDeviceType::Cpu; break;
      default: a.type = VulkanDeviceType::Other; break;
    }
    out.push_back(std::move(a));
  }
  // The device handles die with the instance, so the result holds copied values only.
  vkDestroyInstance(inst, nullptr);
  return out;
}

}  // namespace platform
