// The effect's twelve compute kernels: one GLSL text, compiled to SPIR-V once
// per kernel when the card opens. Every kernel is the twin of a processor
// function of the mask refinement, the compositing or the RGBA conversion.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace bgeffect::gpu {

inline constexpr size_t kKernelCount = 12;

// In pipeline order: 0 k_smooth .. 11 rgba.
extern const std::array<std::string_view, kKernelCount> kKernelNames;

// The bindings each kernel's descriptor set holds.
const std::vector<uint32_t>& kernel_bindings(size_t kernel);

// The module text (for a kernel, compiled with its name defined).
std::string_view kernel_source();

// SPIR-V of every kernel, or the compiler's message.
Result<std::array<std::vector<uint32_t>, kKernelCount>> compile_kernels();

}  // namespace bgeffect::gpu
