// Registry stand-in: a small key store, one JSON file per hive ("HKLM.json",
// "HKCU.json") holding {key path: {value name: data}}. Strings stand for REG_SZ
// values, numbers for REG_DWORD. Key paths and value names match without regard
// to ASCII case, as on Windows.
//
// Root folder: set_root() when set, else the environment variable
// VN_REGISTRY_ROOT, else the machine data folder + ondara/registry for the machine hive and the
// user's config folder + "registry" for the user hive. Tests move it with either.
#pragma once

#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace platform::registry {

namespace fs = std::filesystem;

enum class Hive { LocalMachine, CurrentUser };

// The hive's JSON file.
fs::path hive_file(Hive hive);
// Overrides the root folder for every hive; nullopt restores the default.
void set_root(std::optional<fs::path> folder);

// A REG_SZ value; nothing when the hive, key or value is missing, unreadable or not a string.
std::optional<std::string> read_string(Hive hive, std::string_view key, std::string_view name);
// Creates the key as needed and sets the value. A hive file that cannot be parsed is
// left alone and the write fails, so nothing stored is lost.
Status write_string(Hive hive, std::string_view key, std::string_view name, std::string_view value);
// Removes a value; a missing one counts as success.
Status delete_value(Hive hive, std::string_view key, std::string_view name);

bool key_exists(Hive hive, std::string_view key);
Status create_key(Hive hive, std::string_view key);
// A REG_DWORD value (a JSON number from 0 to 2^32-1).
std::optional<uint32_t> read_dword(Hive hive, std::string_view key, std::string_view name);
Status write_dword(Hive hive, std::string_view key, std::string_view name, uint32_t value);

// The uninstaller's last step: a hive that holds no key any more goes with its lock file,
// then its folder when that is empty (and the default machine folder's parent, the
// stand-ins' own folder). Only while no other process of the program writes the hive.
void remove_empty_hive(Hive hive);

// HKLM\SOFTWARE\Microsoft\Cryptography\MachineGuid, as text.
std::optional<std::string> machine_guid();

}  // namespace platform::registry
