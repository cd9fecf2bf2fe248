/*
 * Derives the flag's path from the configuration folder on each call.
 */
#include "update/updating_flag.hpp"

#include "app/config_dir.hpp"

namespace update {
std::filesystem::path updating_flag() { return app_settings::config_dir() / "updating.flag"; }
}  // namespace update
