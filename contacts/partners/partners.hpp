// The address book of partner PCs as starting and ending sessions use it:
// partners.json with one backup generation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace partners {

struct Partner {
  std::string id, name;
  uint64_t last = 0;
  uint32_t count = 0;
  uint64_t seconds = 0;
  bool favorite = false;
  std::optional<std::string> secret;  // sealed
  std::string group, note;
  uint64_t at = 0;
  bool deleted = false;
  bool operator==(const Partner&) const = default;
};

struct Book {
  uint32_t version = 0;
  std::vector<Partner> entries;
};

// The file under the configuration folder; tests pass another folder.
std::filesystem::path book_path();

// Never fails: partners.json, else its backup, else an empty list.
Book load();
Book load_from(const std::filesystem::path& dir);
// Writes through partners.json.tmp; silent on failure. An empty list never replaces records.
void save(const Book& list);
void save_to(const Book& list, const std::filesystem::path& dir);

// None when the text is no valid document (wrong types, duplicate keys, missing id).
std::optional<Book> parse_book(std::string_view text);
std::string book_text(const Book& list);

// The entry of `id` (created when missing), undeleted, `at` set to now.
Partner& upsert(Book& list, std::string_view id, uint64_t now);
Partner& upsert(Book& list, std::string_view id);
// Books one connection and saves. Passwords are not kept here yet: `remember`
// keeps an existing sealed secret, no remember drops it.
void record_connection(Book& list, std::string_view id, std::string_view password, bool remember);
// The same without saving.
void book_connection(Book& list, std::string_view id, bool remember, uint64_t now);
// None when nothing is stored, or it cannot be opened.
std::optional<std::string> saved_password(const Book& list, std::string_view id);
// The label of an entry: its name when it has one, else its formatted ID.
std::string display_name(const Partner& p);

uint64_t unix_now();

}  // namespace partners
