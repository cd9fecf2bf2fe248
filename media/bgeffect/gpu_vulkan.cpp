/*
 * Runs the background effect on a Vulkan compute queue. open() sets up the device, one pipeline
 * per kernel and the uniform buffer; ensure() calls build() when the picture or mask size changes.
 * frame() writes its input into mapped staging memory, records uploads, kernels and read-back
 * copies into the single command buffer, submits it and waits on the single fence. in_flight marks
 * a submission whose end has not been seen, and wait_previous() must clear it before staging,
 * buffers or commands are reused. Device failures go into an error slot; once that is filled,
 * later frames are refused.
 */
#include "media/bgeffect/gpu_vulkan.hpp"

#include <vulkan/vulkan.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <numeric>
#include <optional>

#include "media/bgeffect/gpu_frame.hpp"
#include "media/bgeffect/gpu_kernels.hpp"

namespace bgeffect::gpu {
namespace {

// Staging regions start at multiples of this, and the uniform block has the first 256 bytes to
// itself.
constexpr VkDeviceSize kStagingAlign = 256;

template <class T>
T vk_info(VkStructureType type) {
  T t{};
  t.sType = type;
  return t;
}

// A result not listed here appears as its number, VK_ERROR_FRAGMENTED_POOL for example as
// "VkResult -12".
std::string vk_text(VkResult r) {
  switch (r) {
    case VK_ERROR_OUT_OF_HOST_MEMORY: return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_INITIALIZATION_FAILED: return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_DEVICE_LOST: return "VK_ERROR_DEVICE_LOST";
    case VK_ERROR_MEMORY_MAP_FAILED: return "VK_ERROR_MEMORY_MAP_FAILED";
    case VK_ERROR_LAYER_NOT_PRESENT: return "VK_ERROR_LAYER_NOT_PRESENT";
    case VK_ERROR_EXTENSION_NOT_PRESENT: return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case VK_ERROR_FEATURE_NOT_PRESENT: return "VK_ERROR_FEATURE_NOT_PRESENT";
    case VK_ERROR_INCOMPATIBLE_DRIVER: return "VK_ERROR_INCOMPATIBLE_DRIVER";
    case VK_ERROR_TOO_MANY_OBJECTS: return "VK_ERROR_TOO_MANY_OBJECTS";
    case VK_ERROR_OUT_OF_POOL_MEMORY: return "VK_ERROR_OUT_OF_POOL_MEMORY";
    case VK_TIMEOUT: return "VK_TIMEOUT";
    default: return "VkResult " + std::to_string(int(r));
  }
}

DeviceType device_type(VkPhysicalDeviceType t) {
  switch (t) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return DeviceType::Discrete;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return DeviceType::Integrated;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return DeviceType::Virtual;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return DeviceType::Cpu;
    default: return DeviceType::Other;
  }
}

// A buffer with memory of its own. mapped stays null unless host memory was requested, and then
// points at its start until the buffer is destroyed.
struct Buffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize size = 0;
  void* mapped = nullptr;
};

struct Image {
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  uint32_t width = 0, height = 0;
};

// Buffer numbers 5..18 are the bindings; two read-backs and the staging area follow.
enum : size_t { kReadSend = 19, kReadRgba = 20, kStaging = 21, kBufferSlots = 22 };

struct BufferSpec {
  const char* label;
  uint32_t binding;
};
// Labels for read_words(). The binding number doubles as the index into Resources::buffers, so it
// must agree with the slots in build().
constexpr BufferSpec kBufferLabels[] = {
    {"raw", 5},       {"prev", 6},      {"up", 7},         {"guide", 8},      {"fine", 9},
    {"alpha", 10},    {"blur_a", 11},   {"blur_b", 12},    {"out_send", 13},  {"out_self", 14},
    {"out_rgba", 15}, {"view_tmp", 16}, {"alpha_v", 17},   {"change", 18},
};

struct Staging {
  VkDeviceSize uniform = 0, camera = 0, background = 0, mask = 0, change = 0, total = 0;
};

// What depends on the picture and mask sizes, built and dropped together. Dropping it also forgets
// the background id and the refined mask, so the next frame must bring a mask and upload its
// picture, if it has one, again.
struct Resources {
  uint32_t w = 0, h = 0, mw = 0, mh = 0;
  FrameSizes sizes;
  std::array<Image, 4> images{};  // cam_y, cam_uv, bg_y, bg_uv
  // Slots 0 to 4 stay empty: those binding numbers belong to the uniform buffer and the four
  // images.
  std::array<Buffer, kBufferSlots> buffers{};
  Staging staging;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  std::array<VkDescriptorSet, kKernelCount> sets{};
  // Id of the picture now in images 2 and 3; a frame with the same id skips the upload.
  std::optional<uint64_t> background_id;
  // Set once a frame with a mask has come back complete. Until then a frame without a mask is
  // refused.
  bool alpha_valid = false;
  // Whether images 2 and 3 have been moved into the layout the shaders read.
  bool background_ready = false;
};

// Rounds up to the next multiple of 256: 1000 becomes 1255 / 256 * 256 = 1024, while 0 and 256
// stay as they are.
VkDeviceSize align_up(VkDeviceSize v) { return (v + kStagingAlign - 1) / kStagingAlign * kStagingAlign; }

}  // namespace

// Owns the Vulkan objects. Handles start null and the destructor skips null ones, so an Impl whose
// open() failed halfway can simply be dropped.
struct VulkanEffect::Impl {
  VulkanOptions options;
  std::string label;
  bool software = false;
  VkInstance instance = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkPhysicalDeviceMemoryProperties memory_props{};
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  uint32_t family = 0;
  VkCommandPool command_pool = VK_NULL_HANDLE;
  VkCommandBuffer commands = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  // True from a successful submit in frame() until its fence has been waited for and reset.
  // Meanwhile the fence, the command buffer and the frame's buffers belong to the card.
  bool in_flight = false;
  std::array<VkDescriptorSetLayout, kKernelCount> set_layouts{};
  std::array<VkPipelineLayout, kKernelCount> pipeline_layouts{};
  std::array<VkPipeline, kKernelCount> pipelines{};
  Buffer uniform;
  std::shared_ptr<DeviceErrorSlot> slot = std::make_shared<DeviceErrorSlot>();
  std::optional<Resources> res;
  float wait_avg = 0.0f;
  uint64_t builds = 0, background_uploads = 0;
  VkSemaphore hold = VK_NULL_HANDLE;
  // The value held submissions wait for. It grows by one per hold, since a timeline semaphore can
  // only be signalled with a rising value.
  uint64_t hold_value = 0;
  bool holding = false;

  ~Impl() {
    if (device) {
      // A held submission could not finish, so the hold is released before waiting for the device
      // to go idle. After that wait the objects are no longer in use and may be destroyed.
      if (holding) release();
      vkDeviceWaitIdle(device);
      drop_resources();
      destroy_buffer(uniform);
      for (auto p : pipelines)
        if (p) vkDestroyPipeline(device, p, nullptr);
      for (auto l : pipeline_layouts)
        if (l) vkDestroyPipelineLayout(device, l, nullptr);
      for (auto l : set_layouts)
        if (l) vkDestroyDescriptorSetLayout(device, l, nullptr);
      if (hold) vkDestroySemaphore(device, hold, nullptr);
      if (fence) vkDestroyFence(device, fence, nullptr);
      if (command_pool) vkDestroyCommandPool(device, command_pool, nullptr);
      vkDestroyDevice(device, nullptr);
    }
    // The messenger has to go before the instance it belongs to. Its destroy function is an
    // extension entry point and must be looked up through that instance.
    if (messenger) {
      auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
          vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
      if (destroy) destroy(instance, messenger, nullptr);
    }
    if (instance) vkDestroyInstance(instance, nullptr);
  }

  // A failed device call: losses and memory exhaustion fill the error slot.
  void device_error(const char* call, VkResult r) {
    // Texts look like "device lost (Unknown) vkQueueSubmit: VK_ERROR_DEVICE_LOST" or "Out of
    // Memory: vkQueueSubmit: VK_ERROR_OUT_OF_DEVICE_MEMORY"; other failures give call and code.
    // Each branch offers a text, so the slot is filled afterwards and callers may dereference
    // slot->get().
    if (r == VK_ERROR_DEVICE_LOST)
      slot->offer(device_lost_text(LostReason::Unknown, std::string(call) + ": " + vk_text(r)));
    else if (r == VK_ERROR_OUT_OF_DEVICE_MEMORY || r == VK_ERROR_OUT_OF_HOST_MEMORY)
      slot->offer(uncaptured_error_text(true, "", {call, vk_text(r)}));
    else
      slot->offer(uncaptured_error_text(false, call, {vk_text(r)}));
  }

  // Signals from the host the value that held submissions wait for, which lets them start. Call it
  // during a hold, when hold_value has not been signalled yet.
  void release() {
    auto info = vk_info<VkSemaphoreSignalInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO);
    info.semaphore = hold;
    info.value = hold_value;
    vkSignalSemaphore(device, &info);
    holding = false;
  }

  // Takes the first memory type that the resource allows (bits) and that has both the wanted and
  // the preferred flags; failing that, the first with the wanted flags. With want 0 an allowed
  // type always qualifies. Empty if none fits.
  std::optional<uint32_t> memory_type(uint32_t bits, VkMemoryPropertyFlags want, VkMemoryPropertyFlags prefer) {
    std::optional<uint32_t> fallback;
    for (uint32_t i = 0; i < memory_props.memoryTypeCount; ++i) {
      if (!(bits & (1u << i))) continue;
      VkMemoryPropertyFlags f = memory_props.memoryTypes[i].propertyFlags;
      if ((f & want) != want) continue;
      if ((f & prefer) == prefer) return i;
      if (!fallback) fallback = i;
    }
    return fallback;
  }

  // Host memory for staging and read-backs, device memory (where there is such) for the rest.
  VkResult allocate(const VkMemoryRequirements& req, bool host, VkDeviceMemory& out) {
    // Coherent memory is required, so access through the mapping needs no flush or invalidate.
    // Cached memory is a preference, as it speeds up the processor's reading of results.
    auto type = host ? memory_type(req.memoryTypeBits,
                                   VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                   VK_MEMORY_PROPERTY_HOST_CACHED_BIT)
                     : memory_type(req.memoryTypeBits, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (!type) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    auto ai = vk_info<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = *type;
    return vkAllocateMemory(device, &ai, nullptr, &out);
  }

  // Creates, binds and, for host memory, maps a buffer. On failure b keeps what was made so far,
  // so the caller has to pass it to destroy_buffer().
  VkResult make_buffer(Buffer& b, VkDeviceSize size, VkBufferUsageFlags usage, bool host) {
    // Vulkan forbids a buffer of size zero, so an empty request becomes 16 bytes.
    b.size = std::max<VkDeviceSize>(size, 16);
    auto ci = vk_info<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    ci.size = b.size;
    ci.usage = usage;
    ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (VkResult r = vkCreateBuffer(device, &ci, nullptr, &b.buffer); r != VK_SUCCESS) return r;
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(device, b.buffer, &req);
    if (VkResult r = allocate(req, host, b.memory); r != VK_SUCCESS) return r;
    if (VkResult r = vkBindBufferMemory(device, b.buffer, b.memory, 0); r != VK_SUCCESS) return r;
    if (host)
      if (VkResult r = vkMapMemory(device, b.memory, 0, VK_WHOLE_SIZE, 0, &b.mapped); r != VK_SUCCESS) return r;
    return VK_SUCCESS;
  }

  // Freeing the memory also ends its mapping. Resetting b to empty makes a second call do nothing.
  void destroy_buffer(Buffer& b) {
    if (b.buffer) vkDestroyBuffer(device, b.buffer, nullptr);
    if (b.memory) vkFreeMemory(device, b.memory, nullptr);
    b = {};
  }

  // Creates an image that is filled by copies and read by shaders, with its memory and view. Like
  // make_buffer(), it leaves a partial result for destroy_image() on failure.
  VkResult make_image(Image& img, uint32_t w, uint32_t h, VkFormat format) {
    img.width = w;
    img.height = h;
    auto ci = vk_info<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = format;
    ci.extent = {w, h, 1};
    ci.mipLevels = 1;
    ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (VkResult r = vkCreateImage(device, &ci, nullptr, &img.image); r != VK_SUCCESS) return r;
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device, img.image, &req);
    if (VkResult r = allocate(req, false, img.memory); r != VK_SUCCESS) return r;
    if (VkResult r = vkBindImageMemory(device, img.image, img.memory, 0); r != VK_SUCCESS) return r;
    auto vi = vk_info<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    vi.image = img.image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    return vkCreateImageView(device, &vi, nullptr, &img.view);
  }

  void destroy_image(Image& img) {
    if (img.view) vkDestroyImageView(device, img.view, nullptr);
    if (img.image) vkDestroyImage(device, img.image, nullptr);
    if (img.memory) vkFreeMemory(device, img.memory, nullptr);
    img = {};
  }

  // The card must have finished with these objects: ensure() waits for the running frame first,
  // the destructor for the whole device. Destroying the pool frees its descriptor sets too.
  void drop_resources() {
    if (!res) return;
    for (auto& i : res->images) destroy_image(i);
    for (auto& b : res->buffers) destroy_buffer(b);
    if (res->pool) vkDestroyDescriptorPool(device, res->pool, nullptr);
    res.reset();
  }

  Result<void> open(const VulkanOptions& o);
  VkResult build(uint32_t w, uint32_t h, uint32_t mw, uint32_t mh);
  void ensure(uint32_t w, uint32_t h, uint32_t mw, uint32_t mh);
  Status frame(const FrameInputs& in, std::vector<uint8_t>& nv12, std::vector<uint8_t>& rgba);
  Status wait_previous();
  Result<std::vector<uint32_t>> read_words(std::string_view name);
};

namespace {

// Passes the layer's text to on_message. Returning VK_FALSE lets the Vulkan call that raised the
// message carry on.
VKAPI_ATTR VkBool32 VKAPI_CALL on_debug_message(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                                VkDebugUtilsMessageTypeFlagsEXT,
                                                const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
  auto* impl = static_cast<VulkanEffect::Impl*>(user);
  if (impl->options.on_message && data && data->pMessage) impl->options.on_message(data->pMessage);
  return VK_FALSE;
}

}  // namespace

// Sets up what does not depend on the picture size: instance, adapter, device, queue objects,
// pipelines, uniform buffer. A failure returns at once and leaves the cleanup to the destructor.
// Once the adapter is chosen, error texts start with its label.
Result<void> VulkanEffect::Impl::open(const VulkanOptions& o) {
  // Kept as a copy, since wait_limit and on_message are used long after open() has returned.
  options = o;
  auto app = vk_info<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
  app.pApplicationName = "bg-effect";
  app.apiVersion = VK_API_VERSION_1_2;
  auto ci = vk_info<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
  ci.pApplicationInfo = &app;
  const char* layers[] = {"VK_LAYER_KHRONOS_validation"};
  const char* extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME, VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME};
  auto mi = vk_info<VkDebugUtilsMessengerCreateInfoEXT>(VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT);
  mi.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
  mi.pfnUserCallback = on_debug_message;
  mi.pUserData = this;
  // The layer would keep a shader cache in the temporary folder, left behind by every run.
  const VkValidationFeatureDisableEXT no_cache = VK_VALIDATION_FEATURE_DISABLE_SHADER_VALIDATION_CACHE_EXT;
  auto features = vk_info<VkValidationFeaturesEXT>(VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT);
  features.disabledValidationFeatureCount = 1;
  features.pDisabledValidationFeatures = &no_cache;
  // With the messenger settings in the chain, messages raised while the instance is created or
  // destroyed are reported too, when the messenger itself does not exist.
  features.pNext = &mi;
  if (o.validation) {
    ci.enabledLayerCount = 1;
    ci.ppEnabledLayerNames = layers;
    ci.enabledExtensionCount = 2;
    ci.ppEnabledExtensionNames = extensions;
    ci.pNext = &features;
  }
  if (VkResult r = vkCreateInstance(&ci, nullptr, &instance); r != VK_SUCCESS) {
    instance = VK_NULL_HANDLE;
    return base::fail(r == VK_ERROR_INCOMPATIBLE_DRIVER ? "no graphics adapter" : "no graphics adapter (" + vk_text(r) + ")");
  }
  if (o.validation) {
    auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
    if (!create || create(instance, &mi, nullptr, &messenger) != VK_SUCCESS) return base::fail("validation layer: no messenger");
  }

  uint32_t n = 0;
  vkEnumeratePhysicalDevices(instance, &n, nullptr);
  std::vector<VkPhysicalDevice> devices(n);
  if (n) vkEnumeratePhysicalDevices(instance, &n, devices.data());
  // The second call may report fewer devices than the first, so the list is cut to the number
  // really written.
  devices.resize(n);
  std::vector<AdapterInfo> adapters;
  std::vector<VkPhysicalDeviceProperties> props(n);
  for (uint32_t i = 0; i < n; ++i) {
    vkGetPhysicalDeviceProperties(devices[i], &props[i]);
    adapters.push_back({props[i].deviceName, device_type(props[i].deviceType)});
  }
  size_t chosen = 0;
  // With accept_cpu_adapter a software adapter may be used but still ranks last, so it is chosen
  // when nothing else is there. Otherwise choose_adapter() refuses a list that holds software
  // adapters alone.
  if (o.accept_cpu_adapter) {
    if (adapters.empty()) return base::fail("no graphics adapter");
    std::vector<size_t> order(adapters.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return rank(adapters[a].type) < rank(adapters[b].type); });
    chosen = order.front();
  } else {
    auto c = choose_adapter(adapters);
    if (!c) return std::unexpected(c.error());
    chosen = *c;
  }
  physical = devices[chosen];
  label = adapter_label(adapters[chosen].name, "Vulkan");
  software = adapters[chosen].type == DeviceType::Cpu;
  vkGetPhysicalDeviceMemoryProperties(physical, &memory_props);

  uint32_t qn = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &qn, nullptr);
  std::vector<VkQueueFamilyProperties> families(qn);
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &qn, families.data());
  // The first family that can compute is enough: Vulkan lets compute queues do transfers as well,
  // so one queue serves kernels and copies.
  auto fam = std::find_if(families.begin(), families.end(),
                          [](const VkQueueFamilyProperties& f) { return (f.queueFlags & VK_QUEUE_COMPUTE_BIT) != 0; });
  if (fam == families.end()) return base::fail(label + ": device: no compute queue");
  family = uint32_t(fam - families.begin());

  float priority = 1.0f;
  auto qi = vk_info<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
  qi.queueFamilyIndex = family;
  qi.queueCount = 1;
  qi.pQueuePriorities = &priority;
  auto f12 = vk_info<VkPhysicalDeviceVulkan12Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
  f12.timelineSemaphore = VK_TRUE;
  auto di = vk_info<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
  di.queueCreateInfoCount = 1;
  di.pQueueCreateInfos = &qi;
  // The feature must be enabled when the device is created, or the hold semaphore below could not
  // be used.
  if (o.allow_hold) di.pNext = &f12;
  if (VkResult r = vkCreateDevice(physical, &di, nullptr, &device); r != VK_SUCCESS) {
    device = VK_NULL_HANDLE;
    return base::fail(label + ": device: " + vk_text(r));
  }
  vkGetDeviceQueue(device, family, 0, &queue);

  auto pi = vk_info<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
  pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pi.queueFamilyIndex = family;
  auto cai = vk_info<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
  cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  cai.commandBufferCount = 1;
  auto fi = vk_info<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
  if (VkResult r = vkCreateCommandPool(device, &pi, nullptr, &command_pool); r != VK_SUCCESS)
    return base::fail(label + ": device: " + vk_text(r));
  cai.commandPool = command_pool;
  if (VkResult r = vkAllocateCommandBuffers(device, &cai, &commands); r != VK_SUCCESS)
    return base::fail(label + ": device: " + vk_text(r));
  if (VkResult r = vkCreateFence(device, &fi, nullptr, &fence); r != VK_SUCCESS)
    return base::fail(label + ": device: " + vk_text(r));
  if (o.allow_hold) {
    // The counter starts at 0, so the first hold waits for 1.
    auto ti = vk_info<VkSemaphoreTypeCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO);
    ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    auto si = vk_info<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
    si.pNext = &ti;
    if (VkResult r = vkCreateSemaphore(device, &si, nullptr, &hold); r != VK_SUCCESS)
      return base::fail(label + ": device: " + vk_text(r));
  }

  // The kernels: compiled once, one pipeline each with exactly its bindings.
  auto spirv = compile_kernels();
  if (!spirv) return base::fail(label + ": shader: " + spirv.error().text());
  for (size_t k = 0; k < kKernelCount; ++k) {
    std::vector<VkDescriptorSetLayoutBinding> binds;
    for (uint32_t b : kernel_bindings(k)) {
      VkDescriptorSetLayoutBinding lb{};
      lb.binding = b;
      // The binding number fixes the kind: 0 is the uniform block, 1 to 4 are images, 5 and up
      // storage buffers. build() repeats this split when it fills the sets, so both must change
      // together.
      lb.descriptorType = b == 0   ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER
                          : b <= 4 ? VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE
                                   : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
      lb.descriptorCount = 1;
      lb.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
      binds.push_back(lb);
    }
    auto li = vk_info<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    li.bindingCount = uint32_t(binds.size());
    li.pBindings = binds.data();
    VkResult r = vkCreateDescriptorSetLayout(device, &li, nullptr, &set_layouts[k]);
    auto pli = vk_info<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    pli.setLayoutCount = 1;
    pli.pSetLayouts = &set_layouts[k];
    // Each step runs only if those before it succeeded. r carries the first failure to the check
    // at the end of the round, after the module has been destroyed.
    if (r == VK_SUCCESS) r = vkCreatePipelineLayout(device, &pli, nullptr, &pipeline_layouts[k]);
    auto smi = vk_info<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    smi.codeSize = (*spirv)[k].size() * 4;
    smi.pCode = (*spirv)[k].data();
    VkShaderModule module = VK_NULL_HANDLE;
    if (r == VK_SUCCESS) r = vkCreateShaderModule(device, &smi, nullptr, &module);
    auto cpi = vk_info<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
    cpi.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    cpi.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    cpi.stage.module = module;
    cpi.stage.pName = "main";
    cpi.layout = pipeline_layouts[k];
    if (r == VK_SUCCESS) r = vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &cpi, nullptr, &pipelines[k]);
    // A finished pipeline no longer needs its module, so it can go whether or not the creation
    // succeeded.
    if (module) vkDestroyShaderModule(device, module, nullptr);
    if (r != VK_SUCCESS) return base::fail(label + ": shader: " + std::string(kKernelNames[k]) + ": " + vk_text(r));
  }
  // frame() copies the same 160 bytes into this buffer; the two numbers must change together.
  if (VkResult r = make_buffer(uniform, 160, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, false);
      r != VK_SUCCESS)
    return base::fail(label + ": device: " + vk_text(r));
  return {};
}

// Creates images, buffers and descriptor sets for one combination of sizes. On failure res stays
// half filled and ensure() drops it. The sets point at these objects and at uniform, which stay
// the same between frames, so they are written once per build.
VkResult VulkanEffect::Impl::build(uint32_t w, uint32_t h, uint32_t mw, uint32_t mh) {
  res.emplace();
  Resources& s = *res;
  s.w = w;
  s.h = h;
  s.mw = mw;
  s.mh = mh;
  s.sizes = frame_sizes(w, h);
  const FrameSizes& z = s.sizes;
  // NV12 is a full-size luma plane followed by interleaved chroma, w bytes by h / 2 rows. 1280x720
  // gives 921600 + 460800 = 1382400 bytes.
  const VkDeviceSize plane = VkDeviceSize(w) * h, nv12 = plane + VkDeviceSize(w) * (h / 2);
  const VkDeviceSize fine = VkDeviceSize(z.fw) * z.fh, quarter = VkDeviceSize(z.bw) * z.bh;
  const VkFormat formats[4] = {VK_FORMAT_R8_UNORM, VK_FORMAT_R8G8_UNORM, VK_FORMAT_R8_UNORM, VK_FORMAT_R8G8_UNORM};
  // Even indexes are luma at full size, odd ones two-channel chroma at half size both ways.
  for (int i = 0; i < 4; ++i)
    if (VkResult r = make_image(s.images[i], i % 2 ? w / 2 : w, i % 2 ? h / 2 : h, formats[i]); r != VK_SUCCESS)
      return r;
  constexpr VkBufferUsageFlags kStorage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  constexpr VkBufferUsageFlags kDst = VK_BUFFER_USAGE_TRANSFER_DST_BIT, kSrc = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  struct Spec {
    size_t slot;
    VkDeviceSize size;
    VkBufferUsageFlags usage;
    bool host;
  };
  const VkDeviceSize mask = VkDeviceSize(mw) * mh * 4, change = VkDeviceSize(z.cw) * z.ch * 4;
  s.staging.uniform = 0;
  // The regions follow one another, each length rounded up. For 1280x720 the camera starts at 256,
  // the background at 256 + 1382400 = 1382656 and the mask at 2765056.
  s.staging.camera = kStagingAlign;
  s.staging.background = s.staging.camera + align_up(nv12);
  s.staging.mask = s.staging.background + align_up(nv12);
  s.staging.change = s.staging.mask + align_up(mask);
  s.staging.total = s.staging.change + align_up(change);
  // The first column is the slot, which for 5 to 18 is also the shader binding. The last one asks
  // for mapped host memory, which the read-backs and the staging area need.
  const Spec specs[] = {
      {5, mask, kStorage | kDst, false},       {6, mask, kStorage, false},
      {7, fine * 4, kStorage, false},          {8, fine * 16, kStorage, false},
      {9, fine * 4, kStorage, false},          {10, plane * 4, kStorage | kSrc, false},
      {11, quarter * 16, kStorage, false},     {12, quarter * 16, kStorage, false},
      {13, nv12, kStorage | kSrc, false},      {14, nv12, kStorage, false},
      {15, plane * 4, kStorage | kSrc, false}, {16, plane * 4, kStorage, false},
      {17, plane * 4, kStorage | kSrc, false}, {18, change, kStorage | kDst, false},
      {kReadSend, nv12, kDst, true},           {kReadRgba, plane * 4, kDst, true},
      {kStaging, s.staging.total, kSrc, true},
  };
  for (const auto& sp : specs)
    if (VkResult r = make_buffer(s.buffers[sp.slot], sp.size, sp.usage, sp.host); r != VK_SUCCESS) return r;

  // Room for one set per kernel. Summed over the kernels, image and storage bindings must stay
  // within 16 and 64, or the allocation of the sets may fail.
  VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, uint32_t(kKernelCount)},
                                  {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 16},
                                  {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 64}};
  auto pci = vk_info<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
  pci.maxSets = uint32_t(kKernelCount);
  pci.poolSizeCount = 3;
  pci.pPoolSizes = sizes;
  if (VkResult r = vkCreateDescriptorPool(device, &pci, nullptr, &s.pool); r != VK_SUCCESS) return r;
  auto ai = vk_info<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
  ai.descriptorPool = s.pool;
  ai.descriptorSetCount = uint32_t(kKernelCount);
  ai.pSetLayouts = set_layouts.data();
  if (VkResult r = vkAllocateDescriptorSets(device, &ai, s.sets.data()); r != VK_SUCCESS) return r;
  std::vector<VkWriteDescriptorSet> writes;
  std::vector<VkDescriptorBufferInfo> buffer_infos;
  std::vector<VkDescriptorImageInfo> image_infos;
  // The writes keep pointers into these two vectors, so they must not reallocate before
  // vkUpdateDescriptorSets. Uniform and storage bindings share buffer_infos, so its reserve has to
  // cover both together.
  buffer_infos.reserve(64);
  image_infos.reserve(16);
  for (size_t k = 0; k < kKernelCount; ++k)
    for (uint32_t b : kernel_bindings(k)) {
      auto wr = vk_info<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
      wr.dstSet = s.sets[k];
      wr.dstBinding = b;
      wr.descriptorCount = 1;
      if (b == 0) {
        buffer_infos.push_back({uniform.buffer, 0, VK_WHOLE_SIZE});
        wr.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        wr.pBufferInfo = &buffer_infos.back();
      } else if (b <= 4) {
        // Binding 1 is images[0], up to binding 4 with images[3]. The layout named here is the one
        // frame() must have put the images into before a kernel runs.
        image_infos.push_back({VK_NULL_HANDLE, s.images[b - 1].view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL});
        wr.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        wr.pImageInfo = &image_infos.back();
      } else {
        buffer_infos.push_back({s.buffers[b].buffer, 0, VK_WHOLE_SIZE});
        wr.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        wr.pBufferInfo = &buffer_infos.back();
      }
      writes.push_back(wr);
    }
  vkUpdateDescriptorSets(device, uint32_t(writes.size()), writes.data(), 0, nullptr);
  ++builds;
  return VK_SUCCESS;
}

// Keeps the resources if the four sizes match, otherwise builds them anew. It returns no status: a
// failed build leaves res empty and its text in the error slot, so the caller has to check the
// slot before using res.
void VulkanEffect::Impl::ensure(uint32_t w, uint32_t h, uint32_t mw, uint32_t mh) {
  if (res && res->w == w && res->h == h && res->mw == mw && res->mh == mh) return;
  if (in_flight && !wait_previous()) return;
  drop_resources();
  if (VkResult r = build(w, h, mw, mh); r != VK_SUCCESS) {
    drop_resources();
    device_error("building the frame resources", r);
  }
}

// A frame whose wait timed out may still run: its buffers are not touched until it ends.
Status VulkanEffect::Impl::wait_previous() {
  if (!in_flight) return {};
  // On a timeout in_flight stays true, so the next call waits again. On success the fence is
  // reset, because the next submit needs it unsignalled.
  VkResult r = vkWaitForFences(device, 1, &fence, VK_TRUE,
                               uint64_t(std::chrono::nanoseconds(options.wait_limit).count()));
  if (r == VK_TIMEOUT) return base::fail("graphics card did not answer: the previous frame is still running");
  if (r != VK_SUCCESS) {
    device_error("vkWaitForFences", r);
    return base::fail(slot->get().value_or("graphics card did not answer: " + vk_text(r)));
  }
  in_flight = false;
  vkResetFences(device, 1, &fence);
  return {};
}

namespace {

// Makes the writes of the src stage available and visible to the dst stage. It names no buffer and
// so covers them all; image layouts need layout_change().
void barrier(VkCommandBuffer cb, VkPipelineStageFlags src, VkAccessFlags src_access, VkPipelineStageFlags dst,
             VkAccessFlags dst_access) {
  auto mb = vk_info<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
  mb.srcAccessMask = src_access;
  mb.dstAccessMask = dst_access;
  vkCmdPipelineBarrier(cb, src, dst, 0, 1, &mb, 0, nullptr, 0, nullptr);
}

// Describes a layout change of the whole image within the same queue family. UNDEFINED as the old
// layout lets the driver discard the contents.
VkImageMemoryBarrier layout_change(VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src,
                                   VkAccessFlags dst) {
  auto b = vk_info<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
  b.oldLayout = from;
  b.newLayout = to;
  b.srcAccessMask = src;
  b.dstAccessMask = dst;
  b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  return b;
}

// Rounds up so that a partial group at the edge is still covered: 100 pixels in groups of 8 give
// 107 / 8 = 13.
uint32_t groups(uint64_t n, uint32_t per) { return uint32_t((n + per - 1) / per); }

}  // namespace

// Processes one picture from upload to read-back. The outputs are emptied first and filled at the
// very end, so a returned error leaves both empty. The mask may be left out once one has been
// refined at this picture size.
Status VulkanEffect::Impl::frame(const FrameInputs& in, std::vector<uint8_t>& nv12, std::vector<uint8_t>& rgba) {
  nv12.clear();
  rgba.clear();
  if (auto t = slot->get()) return base::fail(*t);
  const uint32_t w = in.width, h = in.height;
  const uint64_t frame_bytes = uint64_t(w) * h + uint64_t(w) * (h / 2);
  // With w a multiple of 4, a row of either plane fills whole 32-bit words; an even h gives the
  // chroma plane whole rows. Camera data beyond frame_bytes is ignored.
  if (w % 4 != 0 || h % 2 != 0 || w < 16 || h < 16 || in.camera.size() < frame_bytes)
    return base::fail("picture size " + std::to_string(w) + "x" + std::to_string(h) + " not supported");
  uint32_t mw = 0, mh = 0;
  if (in.mask) {
    mw = in.mask->model_width;
    mh = in.mask->model_height;
  } else if (res && res->alpha_valid && res->w == w && res->h == h) {
    // Taking over the old mask size keeps ensure() from rebuilding, which would throw away the
    // refined mask this frame relies on.
    mw = res->mw;
    mh = res->mh;
  } else {
    return base::fail("no mask yet");
  }
  // Must come before staging memory and the command buffer are touched, since a frame that timed
  // out may still be using them.
  if (Status st = wait_previous(); !st) return st;
  ensure(w, h, mw, mh);
  // A failed build shows up in the slot alone; without this check the empty res would be
  // dereferenced.
  if (auto t = slot->get()) return base::fail(*t);
  Resources& s = *res;
  const Tuning defaults;
  const Tuning& tuning = in.tuning ? *in.tuning : defaults;
  auto* staging = static_cast<uint8_t*>(s.buffers[kStaging].mapped);

  const bool picture = !in.background.empty();
  bool upload_background = false;
  if (picture) {
    if (in.background.size() < frame_bytes) return base::fail("background frame too small");
    // An unchanged picture is not copied again. The new id is stored after the submit, so a frame
    // that fails before then does not mark its picture as uploaded.
    if (s.background_id != in.background_id) {
      std::memcpy(staging + s.staging.background, in.background.data(), frame_bytes);
      upload_background = true;
    }
  }
  const bool new_mask = in.mask != nullptr;
  if (new_mask) {
    if (in.mask->values.size() < uint64_t(mw) * mh) return base::fail("mask too small");
    std::memcpy(staging + s.staging.mask, in.mask->values.data(), uint64_t(mw) * mh * 4);
  }
  const FrameSizes& z = s.sizes;
  bool use_change = false;
  // The change map counts only when margins are set and its grid matches the current one with a
  // cell of 8. Otherwise it is ignored without an error, and use_change says so in the uniform
  // block.
  if (in.margins.any() && in.change && in.change->cw == z.cw && in.change->ch == z.ch && in.change->cell == 8 &&
      in.change->map.size() >= uint64_t(z.cw) * z.ch) {
    use_change = true;
    auto* words = reinterpret_cast<uint32_t*>(staging + s.staging.change);
    for (uint64_t i = 0; i < uint64_t(z.cw) * z.ch; ++i) words[i] = in.change->map[i];
  }
  std::memcpy(staging + s.staging.camera, in.camera.data(), frame_bytes);
  UniformInputs ui;
  ui.w = w;
  ui.h = h;
  ui.mw = mw;
  ui.mh = mh;
  // Fresh buffers have undefined contents, so the block has to say when no earlier mask exists.
  ui.first = !s.alpha_valid;
  ui.picture = picture;
  ui.preflip = in.mirror;
  ui.use_change = use_change;
  // With a picture the strength comes from the tuning and in.blur is ignored; without one the
  // caller's value counts.
  ui.blur = picture ? tuning.weichzeichnen_stark : in.blur;
  ui.wrap = picture ? tuning.lichtsaum_bild : tuning.lichtsaum_blur;
  ui.margins = in.margins;
  ui.tuning = &tuning;
  auto block = uniform_block(ui);
  std::memcpy(staging + s.staging.uniform, block.data(), block.size());

  // One command buffer: uploads, the kernels, the copies to the read-backs.
  VkCommandBuffer cb = commands;
  vkResetCommandBuffer(cb, 0);
  auto bi = vk_info<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (VkResult r = vkBeginCommandBuffer(cb, &bi); r != VK_SUCCESS) {
    device_error("vkBeginCommandBuffer", r);
    return base::fail(*slot->get());
  }
  std::vector<VkImageMemoryBarrier> to_dst, to_read;
  // Collects the barriers for one luma and chroma pair: to_dst readies both images for the copy,
  // to_read hands them to the shaders afterwards. Old contents may be discarded because the copies
  // replace the full image.
  auto upload_images = [&](size_t first) {
    to_dst.push_back(layout_change(s.images[first].image, VK_IMAGE_LAYOUT_UNDEFINED,
                                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT));
    to_dst.push_back(layout_change(s.images[first + 1].image, VK_IMAGE_LAYOUT_UNDEFINED,
                                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT));
    for (size_t i = first; i < first + 2; ++i)
      to_read.push_back(layout_change(s.images[i].image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                      VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                                      VK_ACCESS_SHADER_READ_BIT));
  };
  upload_images(0);
  if (upload_background) {
    upload_images(2);
  } else if (!s.background_ready) {
    // Bound to the blend kernels even with blur: give it a valid layout once.
    for (size_t i = 2; i < 4; ++i)
      to_read.push_back(layout_change(s.images[i].image, VK_IMAGE_LAYOUT_UNDEFINED,
                                      VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0, VK_ACCESS_SHADER_READ_BIT));
  }
  // Top of pipe with access 0 means there is nothing to wait for: the previous frame's fence has
  // already been seen.
  vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                       nullptr, uint32_t(to_dst.size()), to_dst.data());
  auto copy_planes = [&](size_t first, VkDeviceSize offset) {
    VkBufferImageCopy luma{};
    luma.bufferOffset = offset;
    luma.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    luma.imageExtent = {w, h, 1};
    vkCmdCopyBufferToImage(cb, s.buffers[kStaging].buffer, s.images[first].image,
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &luma);
    VkBufferImageCopy chroma = luma;
    // Chroma follows luma directly in staging, for 1280x720 at offset + 921600. Its extent counts
    // two-byte texels, hence 640x360.
    chroma.bufferOffset = offset + VkDeviceSize(w) * h;
    chroma.imageExtent = {w / 2, h / 2, 1};
    vkCmdCopyBufferToImage(cb, s.buffers[kStaging].buffer, s.images[first + 1].image,
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &chroma);
  };
  copy_planes(0, s.staging.camera);
  if (upload_background) copy_planes(2, s.staging.background);
  VkBufferCopy uc{s.staging.uniform, 0, 160};
  vkCmdCopyBuffer(cb, s.buffers[kStaging].buffer, uniform.buffer, 1, &uc);
  if (new_mask) {
    VkBufferCopy mc{s.staging.mask, 0, VkDeviceSize(mw) * mh * 4};
    vkCmdCopyBuffer(cb, s.buffers[kStaging].buffer, s.buffers[5].buffer, 1, &mc);
  }
  if (use_change) {
    VkBufferCopy cc{s.staging.change, 0, VkDeviceSize(z.cw) * z.ch * 4};
    vkCmdCopyBuffer(cb, s.buffers[kStaging].buffer, s.buffers[18].buffer, 1, &cc);
  }
  auto mb = vk_info<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
  mb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  mb.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_UNIFORM_READ_BIT;
  // Kernels may start once the copies are visible to their storage and uniform reads and the
  // images are in the read layout. to_read may also hold background images that had no upload.
  vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &mb, 0,
                       nullptr, uint32_t(to_read.size()), to_read.data());

  // Records one kernel and a barrier behind it, so that the next kernel sees what this one wrote.
  // At least one group runs in each direction, even for a size of zero.
  auto dispatch = [&](size_t k, uint32_t x, uint32_t y) {
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipelines[k]);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layouts[k], 0, 1, &s.sets[k], 0, nullptr);
    vkCmdDispatch(cb, std::max(x, 1u), std::max(y, 1u), 1);
    barrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
            VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
  };
  // Kernels 0 to 3 run for a new mask; otherwise their results from an earlier frame are still in
  // the buffers. A 256x144 mask gives kernel 0 36864 / 64 = 576 groups.
  if (new_mask) {
    dispatch(0, groups(uint64_t(mw) * mh, 64), 1);
    dispatch(1, groups(z.fw, 8), groups(z.fh, 8));
    dispatch(2, groups(z.fw, 8), groups(z.fh, 8));
    dispatch(3, groups(w, 8), groups(h, 8));
  }
  dispatch(4, groups(w, 8), groups(h, 8));
  dispatch(5, groups(w, 8), groups(h, 8));
  // Skipped when a picture is the background. Kernel 6 runs once, then 7 and 8 alternate three
  // times, which makes seven dispatches.
  if (!picture) {
    dispatch(6, groups(z.bw, 8), groups(z.bh, 8));
    for (int i = 0; i < 3; ++i) {
      dispatch(7, groups(z.bw, 8), groups(z.bh, 8));
      dispatch(8, groups(z.bw, 8), groups(z.bh, 8));
    }
  }
  // 1280x720 gives 40 x 90 groups for kernel 9 and 40 x 45 for kernel 10. The divisors must agree
  // with the area one group of that kernel covers, or part of the picture would be left out.
  dispatch(9, groups(w, 32), groups(h, 8));
  dispatch(10, groups(w, 32), groups(h, 16));
  dispatch(11, groups(w, 8), groups(h, 8));
  // The barriers in dispatch() reach compute stages alone; the copies below need one towards the
  // transfer stage.
  barrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
          VK_ACCESS_TRANSFER_READ_BIT);
  VkBufferCopy sc{0, 0, frame_bytes};
  vkCmdCopyBuffer(cb, s.buffers[13].buffer, s.buffers[kReadSend].buffer, 1, &sc);
  VkBufferCopy rc{0, 0, uint64_t(w) * h * 4};
  vkCmdCopyBuffer(cb, s.buffers[15].buffer, s.buffers[kReadRgba].buffer, 1, &rc);
  // The fence tells that the card has finished; this barrier makes the copied bytes visible to the
  // processor.
  barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
          VK_ACCESS_HOST_READ_BIT);
  if (VkResult r = vkEndCommandBuffer(cb); r != VK_SUCCESS) {
    device_error("vkEndCommandBuffer", r);
    return base::fail(*slot->get());
  }

  auto si = vk_info<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
  si.commandBufferCount = 1;
  si.pCommandBuffers = &cb;
  auto ti = vk_info<VkTimelineSemaphoreSubmitInfo>(VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO);
  VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
  // During a hold the submission waits for hold_value before its transfers, and the fence wait
  // below reaches its limit unless the hold is released in time.
  if (holding) {
    ti.waitSemaphoreValueCount = 1;
    ti.pWaitSemaphoreValues = &hold_value;
    si.pNext = &ti;
    si.waitSemaphoreCount = 1;
    si.pWaitSemaphores = &hold;
    si.pWaitDstStageMask = &wait_stage;
  }
  if (VkResult r = vkQueueSubmit(queue, 1, &si, fence); r != VK_SUCCESS) {
    device_error("vkQueueSubmit", r);
    return base::fail(*slot->get());
  }
  // Set at once, so that a return from here on leaves the frame marked as running until its fence
  // has been seen.
  in_flight = true;
  // Recorded after the submit, because only then is the upload or the layout change really queued.
  if (upload_background) {
    s.background_id = in.background_id;
    s.background_ready = true;
    ++background_uploads;
  } else if (!picture) {
    s.background_ready = true;
  }
  if (auto t = slot->get()) return base::fail(*t);

  auto start = std::chrono::steady_clock::now();
  // On a timeout in_flight stays true and this frame's result is not delivered; the next frame
  // waits for the same fence in wait_previous().
  VkResult r = vkWaitForFences(device, 1, &fence, VK_TRUE, uint64_t(std::chrono::nanoseconds(options.wait_limit).count()));
  if (r == VK_TIMEOUT) return base::fail("graphics card did not answer: no result within " +
                                         std::to_string(options.wait_limit.count()) + " ms");
  if (r != VK_SUCCESS) {
    device_error("vkWaitForFences", r);
    return base::fail(*slot->get());
  }
  in_flight = false;
  vkResetFences(device, 1, &fence);
  float took = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - start).count();
  // Running average in which the new value weighs a tenth; 0 stands for no value yet. An average
  // of 10 ms followed by a 20 ms frame gives 9 + 2 = 11 ms.
  wait_avg = wait_avg == 0.0f ? took : 0.9f * wait_avg + 0.1f * took;
  if (auto t = slot->get()) return base::fail(*t);
  const auto* send = static_cast<const uint8_t*>(s.buffers[kReadSend].mapped);
  const auto* own = static_cast<const uint8_t*>(s.buffers[kReadRgba].mapped);
  if (!send || !own) return base::fail("reading the result back failed");
  nv12.assign(send, send + frame_bytes);
  rgba.assign(own, own + uint64_t(w) * h * 4);
  // Comes last, so a mask whose frame failed or timed out does not count as held.
  if (new_mask) s.alpha_valid = true;
  return {};
}

// Copies one labelled buffer into a temporary host buffer and returns its raw 32-bit words. It
// shares the command buffer and the fence with frame(), hence the wait at the start. Its own
// submission does not wait for a hold.
Result<std::vector<uint32_t>> VulkanEffect::Impl::read_words(std::string_view name) {
  if (!res) return base::fail("no resources");
  if (Status st = wait_previous(); !st) return std::unexpected(st.error());
  auto spec = std::find_if(std::begin(kBufferLabels), std::end(kBufferLabels),
                           [&](const BufferSpec& b) { return name == b.label; });
  if (spec == std::end(kBufferLabels)) return base::fail("no buffer " + std::string(name));
  Buffer& src = res->buffers[spec->binding];
  Buffer tmp;
  if (VkResult r = make_buffer(tmp, src.size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true); r != VK_SUCCESS) {
    destroy_buffer(tmp);
    return base::fail(vk_text(r));
  }
  VkCommandBuffer cb = commands;
  vkResetCommandBuffer(cb, 0);
  auto bi = vk_info<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(cb, &bi);
  VkBufferCopy c{0, 0, src.size};
  vkCmdCopyBuffer(cb, src.buffer, tmp.buffer, 1, &c);
  barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
          VK_ACCESS_HOST_READ_BIT);
  vkEndCommandBuffer(cb);
  auto si = vk_info<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
  si.commandBufferCount = 1;
  si.pCommandBuffers = &cb;
  VkResult r = vkQueueSubmit(queue, 1, &si, fence);
  // No time limit here, unlike in frame(): tmp is destroyed right below and must not be in use any
  // more.
  if (r == VK_SUCCESS) r = vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX);
  vkResetFences(device, 1, &fence);
  std::vector<uint32_t> out;
  if (r == VK_SUCCESS) {
    const auto* p = static_cast<const uint32_t*>(tmp.mapped);
    out.assign(p, p + src.size / 4);
  }
  destroy_buffer(tmp);
  if (r != VK_SUCCESS) return base::fail(vk_text(r));
  return out;
}

VulkanEffect::VulkanEffect(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VulkanEffect::~VulkanEffect() = default;

// The Impl is on the heap before it is opened, because the debug messenger stores its address. If
// opening fails it is destroyed here, and with it whatever had been created.
Result<std::unique_ptr<VulkanEffect>> VulkanEffect::open(const VulkanOptions& options) {
  auto impl = std::make_unique<Impl>();
  if (auto r = impl->open(options); !r) return std::unexpected(r.error());
  return std::unique_ptr<VulkanEffect>(new VulkanEffect(std::move(impl)));
}

std::string VulkanEffect::adapter_name() const { return impl_->label; }

// Tells whether a frame of this size may come without a mask.
bool VulkanEffect::holds_mask(uint32_t width, uint32_t height) const {
  return impl_->res && impl_->res->alpha_valid && impl_->res->w == width && impl_->res->h == height;
}

// A C++ exception on the way, for instance when an output vector gets no memory, becomes a failed
// status and does not reach the caller.
Status VulkanEffect::process_frame(const FrameInputs& in, std::vector<uint8_t>& nv12, std::vector<uint8_t>& rgba) {
  try {
    return impl_->frame(in, nv12, rgba);
  } catch (...) {
    return base::fail("graphics driver crashed during a frame");
  }
}

// Average time spent waiting for the fence after the submit, in milliseconds; 0 before the first
// completed frame.
float VulkanEffect::wait_ms() const { return impl_->wait_avg; }
bool VulkanEffect::software_adapter() const { return impl_->software; }
void VulkanEffect::ensure(uint32_t w, uint32_t h, uint32_t mw, uint32_t mh) { impl_->ensure(w, h, mw, mh); }
DeviceErrorSlot& VulkanEffect::error_slot() { return *impl_->slot; }
uint64_t VulkanEffect::resource_builds() const { return impl_->builds; }
uint64_t VulkanEffect::background_uploads() const { return impl_->background_uploads; }
Result<std::vector<uint32_t>> VulkanEffect::read_words(std::string_view label) { return impl_->read_words(label); }

// Does nothing without allow_hold, as there is no semaphore then, or during a hold. Work already
// submitted runs on; frames submitted from now on wait for the new value.
void VulkanEffect::hold_queue() {
  if (!impl_->hold || impl_->holding) return;
  ++impl_->hold_value;
  impl_->holding = true;
}

// Ignored without a hold, since signalling the same value twice is not allowed.
void VulkanEffect::release_queue() {
  if (impl_->holding) impl_->release();
}

// Returns the card as the general interface, so the caller needs no Vulkan type.
Result<std::unique_ptr<GpuEffect>> open_card() {
  auto card = VulkanEffect::open();
  if (!card) return std::unexpected(card.error());
  return std::unique_ptr<GpuEffect>(std::move(*card));
}

}  // namespace bgeffect::gpu
