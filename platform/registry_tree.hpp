// Removing a key with all its subkeys from the registry stand-in (registry.hpp).
#pragma once

#include <string_view>

#include "base/result.hpp"
#include "platform/registry.hpp"

namespace platform::registry {

// Deletes `key` and every key below it (matched without regard to ASCII case);
// a missing key or hive counts as done. A damaged hive is left alone and fails.
Status delete_tree(Hive hive, std::string_view key);

}  // namespace platform::registry
