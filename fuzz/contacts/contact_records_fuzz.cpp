// Arbitrary bytes to every contact reader, as text and as a parsed value: nothing
// may crash, and a cache file the reader takes must read back from its own written form.
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "contacts/presence.hpp"
#include "contacts/records.hpp"
#include "fuzz/fuzz_check.hpp"

using fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)friends::read_friend(text);
  (void)friends::read_device(text);
  (void)friends::read_request(text);
  (void)friends::read_blockiert(text);
  (void)friends::read_einladung(text);
  (void)friends::read_friends(text);
  (void)friends::read_requests(text);
  (void)friends::read_blockiert_list(text);
  (void)friends::read_stand(text);
  (void)friends::read_einladungen_antwort(text);
  (void)presence::read_online_reply(text);

  if (auto book = friends::parse_cache(text)) {
    auto again = friends::parse_cache(friends::cache_text(*book));
    check(again.has_value(), "written cache is readable");
    check(*again == *book, "written cache reads back");
  }

  auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_discarded()) {
    (void)friends::read_friend(value);
    (void)friends::read_request(value);
    (void)friends::read_blockiert(value);
    (void)friends::read_einladung(value);
    (void)friends::read_friends(value);
    (void)friends::read_requests(value);
    (void)friends::read_blockiert_list(value);
    (void)friends::read_einladungen(value);
    (void)friends::read_stand(value);
    (void)friends::read_einladungen_antwort(value);
  }
  return 0;
}
