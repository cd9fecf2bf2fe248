/*
 * Picks the graphics adapter by type, turns device failures into one-line texts and keeps the
 * first such text. The Vulkan list is reduced to name and type; a stable sort by rank then
 * decides, with list order breaking ties. DeviceErrorSlot holds its text under a mutex, so offers
 * and reads may come from different threads.
 */
#include "media/bgeffect/gpu_setup.hpp"

#include <algorithm>
#include <numeric>

#include "base/files.hpp"
#include "platform/vulkan_adapters.hpp"

namespace bgeffect::gpu {

// Lower is better; an unknown type ranks 3, behind a virtual adapter but ahead of a processor one.
int rank(DeviceType t) {
  switch (t) {
    case DeviceType::Discrete: return 0;
    case DeviceType::Integrated: return 1;
    case DeviceType::Virtual: return 2;
    case DeviceType::Cpu: return 4;
    default: return 3;
  }
}

Result<size_t> choose_adapter(const std::vector<AdapterInfo>& adapters) {
  if (adapters.empty()) return base::fail("no graphics adapter");
  std::vector<size_t> order(adapters.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return rank(adapters[a].type) < rank(adapters[b].type); });
  // The first non-Cpu entry in sorted order wins: {Cpu, Integrated, Discrete} yields index 2. If
  // there is none, the names go into the refusal.
  for (size_t i : order)
    if (adapters[i].type != DeviceType::Cpu) return i;
  std::string names;
  for (size_t i : order) names += (names.empty() ? "" : ", ") + adapters[i].name;
  return base::fail("only a software adapter (" + names + ")");
}

std::string adapter_label(std::string_view name, std::string_view backend) {
  return std::string(base::trim(name)) + " (" + std::string(backend) + ")";
}

std::string device_lost_text(LostReason reason, std::string_view message) {
  std::string line;
  // Takes the first line that is not blank, without its line ending or outer spaces.
  while (!message.empty()) {
    auto nl = message.find('\n');
    std::string_view l = message.substr(0, nl);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    std::string_view t = base::trim(l);
    if (!t.empty()) {
      line = std::string(t);
      break;
    }
    if (nl == std::string_view::npos) break;
    message.remove_prefix(nl + 1);
  }
  if (line.size() > 160) line.resize(160);
  return std::string("device lost (") + (reason == LostReason::Destroyed ? "Destroyed" : "Unknown") + ") " + line;
}

std::string uncaptured_error_text(bool oom, std::string_view description, const std::vector<std::string>& causes) {
  std::string s = oom ? std::string("Out of Memory") : std::string(description);
  for (const auto& c : causes) s += ": " + c;
  std::string out;
  bool space = false;
  // A run of whitespace becomes one space, written just before the next visible character, so
  // leading and trailing runs vanish.
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  // First 600 characters, not bytes.
  size_t chars = 0, i = 0;
  while (i < out.size() && chars < 600) {
    // Steps over UTF-8 continuation bytes (10xxxxxx), so the cut falls between characters.
    ++i;
    while (i < out.size() && (static_cast<unsigned char>(out[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  out.resize(i);
  return out;
}

void DeviceErrorSlot::offer(std::string text) {
  std::lock_guard lk(mu_);
  // A later text is dropped, so get() keeps returning the first failure.
  if (!text_) text_ = std::move(text);
}

std::optional<std::string> DeviceErrorSlot::get() const {
  std::lock_guard lk(mu_);
  return text_;
}

Result<std::vector<AdapterInfo>> vulkan_adapter_list() {
  auto list = platform::vulkan_adapters();
  if (!list) return std::unexpected(list.error());
  std::vector<AdapterInfo> out;
  for (const auto& a : *list) {
    DeviceType t = DeviceType::Other;
    switch (a.type) {
      case platform::VulkanDeviceType::Discrete: t = DeviceType::Discrete; break;
      case platform::VulkanDeviceType::Integrated: t = DeviceType::Integrated; break;
      case platform::VulkanDeviceType::Virtual: t = DeviceType::Virtual; break;
      case platform::VulkanDeviceType::Cpu: t = DeviceType::Cpu; break;
      default: break;
    }
    out.push_back({a.name, t});
  }
  return out;
}

}  // namespace bgeffect::gpu
