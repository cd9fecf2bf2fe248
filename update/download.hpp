// Fetching, checking and storing an update package, and removing what earlier
// updates left behind.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "update/release_feed.hpp"

namespace update {

// Where a package may be stored: beside the program when that folder is
// writable, else in a private "vantora-update" folder below `temp_root`.
struct PackagePlace {
  std::filesystem::path program;    // the running program file
  std::filesystem::path temp_root;  // the user's temporary folder
  bool allow_temp = true;           // false for the service: never a shared folder
};
PackagePlace running_place();

std::string sha256_hex(std::string_view data);
bool dir_writable(const std::filesystem::path& folder);
// "ondara-update-{version}.exe"; error for a version that is no plain file-name part.
Result<std::string> package_name(std::string_view version);
// The caller's own 0700 folder; remade when it is a link, foreign or looser.
Result<std::filesystem::path> private_update_dir(const std::filesystem::path& temp_root);

// Signature, download, ELF magic, size, hash, in that order; nothing is written
// before all of them pass. Returns the stored file (mode 0600).
Result<std::filesystem::path> download_package(const ReleaseInfo& release);
Result<std::filesystem::path> download_package(const ReleaseInfo& release, const PackagePlace& place);
// The checks on bytes already fetched, and the store step.
Status check_package(const ReleaseInfo& release, std::string_view body);
Result<std::filesystem::path> store_package(const ReleaseInfo& release, std::string_view body, const PackagePlace& place);
// The stored file hashed again against the signed values, just before it is used.
Status recheck_stored_package(const ReleaseInfo& release, const std::filesystem::path& file);

void remove_leftovers();
void remove_leftovers(const PackagePlace& place);
void clean_folder(const std::filesystem::path& folder, const std::filesystem::path& program, std::string_view stem);
bool is_leftover_name(std::string_view file_name, std::string_view stem);

}  // namespace update
