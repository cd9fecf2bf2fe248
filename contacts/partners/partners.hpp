// The address book of partner PCs: partners.json with one backup generation.
// Records are never deleted at once: the account sync turns them into
// tombstones, which pruning drops after 60 days.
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
// Writes through a temporary file and a rename after refreshing partners.bak.json;
// silent on failure. An empty list never replaces records. Secrets still sealed
// under the older identity-only key are sealed anew on the way.
void save(const Book& list);
void save_to(const Book& list, const std::filesystem::path& dir);

// None when the text is no valid document (wrong types, duplicate keys, missing id).
std::optional<Book> parse_book(std::string_view text);
std::string book_text(const Book& list);

// The entry of `id` (created when missing), undeleted, `at` set to now.
Partner& upsert(Book& list, std::string_view id, uint64_t now);
Partner& upsert(Book& list, std::string_view id);
// The first live record of `id`.
const Partner* find(const std::vector<Partner>& entries, std::string_view id);
// Trimmed, upserted and saved.
void set_name(Book& list, std::string_view id, std::string_view name);
void set_group(Book& list, std::string_view id, std::string_view group);
// Seals and saves; the secret is absent when sealing fails.
void set_secret(Book& list, std::string_view id, std::string_view password);
// Drops the saved password of the record and saves.
void forget_secret(Book& list, std::string_view id);
// Removes the live record of `id` from the list as a tombstone without its secret, so
// that the account sync carries the removal to the other PCs; saves. False when no
// live record has that ID.
bool remove(Book& list, std::string_view id, uint64_t now);
// Books one connection, prunes and saves. `remember` with a password replaces the
// sealed secret (kept when sealing fails or the password is empty); no remember drops it.
void record_connection(Book& list, std::string_view id, std::string_view password, bool remember);
// A partner filed by hand: booked as a connection without a password, the trimmed name
// and group when they hold more than blanks, the password sealed when one is given;
// pruned and saved once.
void add_by_hand(Book& list, std::string_view id, std::string_view name, std::string_view group,
                 std::string_view password);
// The same without pruning or saving.
void book_connection(Book& list, std::string_view id, std::string_view password, bool remember, uint64_t now);
// Drops tombstones 60 days old or older; beyond 200 records keeps the live,
// favourite and most recent ones (stable), in that sorted order.
void prune_tombstones(Book& list, uint64_t now);
void prune_tombstones(Book& list);
inline constexpr uint64_t kTombstoneAge = 5'184'000;
inline constexpr std::size_t kMaxPartners = 200;
// Copies of the live records, favourites first, then the most recent.
std::vector<Partner> live_entries(const std::vector<Partner>& entries);
// None when nothing is stored for a live record, or it cannot be opened.
std::optional<std::string> saved_password(const std::vector<Partner>& entries, std::string_view id);
inline std::optional<std::string> saved_password(const Book& list, std::string_view id) {
  return saved_password(list.entries, id);
}
// The label of an entry: its name when it has one, else its formatted ID.
std::string display_name(const Partner& p);

uint64_t unix_now();

}  // namespace partners
