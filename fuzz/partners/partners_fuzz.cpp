// Arbitrary bytes to the readers of outside input of the partner and TeamViewer
// lists: nothing may crash, and what a list reader takes reads back unchanged
// from its own written form.
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "contacts/partners/partners.hpp"
#include "contacts/partners/teamviewer_import.hpp"
#include "contacts/partners/teamviewer_list.hpp"
#include "contacts/partners/teamviewer_web.hpp"
#include "fuzz/fuzz_check.hpp"

using fuzzing::check;

// Holds three targets, one chosen at compile time. READ_LISTS parses saved lists, writes them and
// parses them again; READ_CSV takes a text through decoding, separator choice and splitting, then
// through the whole import; READ_API reads groups from a JSON value and passes them to the device
// reader.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
#if defined(READ_LISTS)
  if (auto book = partners::parse_book(text)) {
    auto again = partners::parse_book(partners::book_text(*book));
    // A failed check aborts, so the next line may dereference the result.
    check(again.has_value(), "a written partner list is readable");
    check(again->entries == book->entries && again->version == book->version, "a written partner list reads back");
  }
  if (auto list = teamviewer::parse_list(text)) {
    auto again = teamviewer::parse_list(teamviewer::list_text(*list));
    check(again.has_value(), "a written TeamViewer list is readable");
    check(again->entries == list->entries, "a written TeamViewer list reads back");
  }
#elif defined(READ_CSV)
  std::string decoded = teamviewer::decode_text(text);
  char sep = teamviewer::choose_separator(decoded);
  check(sep == ',' || sep == ';' || sep == '\t', "one of the three separators");
  (void)teamviewer::split_records(decoded, sep);
  auto rows = teamviewer::read_device_list(text, 1);
  // Exactly one of the two must be empty: a silent empty result fails, and so do entries that come
  // with a message.
  check(rows.entries.empty() != rows.message.empty(), "entries or a message");
  for (const auto& e : rows.entries) check(teamviewer::parse_id(e.id) == e.id, "imported IDs are bare digits");
#elif defined(READ_API)
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  auto groups = teamviewer::read_groups(value);
  auto devices = teamviewer::read_devices(value, groups, 1);
  for (size_t i = 0; i < devices.size(); ++i) {
    // Parsing an ID again must give the same text, so it has to be stored in its bare form
    // already.
    check(teamviewer::parse_id(devices[i].id) == devices[i].id, "device IDs are bare digits");
    // Compares each device with the earlier ones only, which covers each pair once: three devices
    // take three comparisons.
    for (size_t j = 0; j < i; ++j) check(devices[i].id != devices[j].id, "one entry per ID");
  }
#endif
  return 0;
}
