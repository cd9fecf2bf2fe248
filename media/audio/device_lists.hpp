// Names of the sound devices for choosers and listings. The choosers' lists never
// fail: a direction that cannot be listed gives an empty list.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace audio {

// Input devices (sink monitors included), sorted by bytes, each name once.
std::vector<std::string> input_device_names();
// Output devices, sorted by bytes, each name once.
std::vector<std::string> output_device_names();
// (inputs, outputs) in the device layer's order, duplicates kept.
std::pair<std::vector<std::string>, std::vector<std::string>> device_names();
// The same, or the listing that failed and why; the outputs are not asked for once
// the inputs failed, so a sound server that never answers costs one wait, not two.
Result<std::pair<std::vector<std::string>, std::vector<std::string>>> listed_device_names();

}  // namespace audio
