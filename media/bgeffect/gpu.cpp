#include "media/bgeffect/gpu.hpp"

#include <mutex>

namespace bgeffect::gpu {

namespace {

std::mutex g_gpu_mu;
GpuFactory g_gpu_factory;

}  // namespace

GpuFactory default_factory() {
  std::lock_guard lk(g_gpu_mu);
  if (g_gpu_factory) return g_gpu_factory;
  // The program registers the Vulkan card (gpu_vulkan.hpp); other users of the worker go without one.
  return []() -> Result<std::unique_ptr<GpuEffect>> { return base::fail("no graphics card path in this program"); };
}

void set_default_factory(GpuFactory f) {
  std::lock_guard lk(g_gpu_mu);
  g_gpu_factory = std::move(f);
}

}  // namespace bgeffect::gpu
