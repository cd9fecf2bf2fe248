#pragma once

#include <filesystem>

namespace update {
// updating.flag in the configuration folder; it exists while an update installs.
std::filesystem::path updating_flag();
}  // namespace update
