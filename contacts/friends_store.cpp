/*
 * Keeps the contacts book in memory and on disk and hands out copies of it, so readers need no
 * lock of their own. On the first call get_or_start builds the store, loads the cached book and
 * then starts the sync, which shares the store by handle. With the default starter, set_sync_body
 * has to come before that first start, or no thread is made. Events go through a separate locked
 * queue, in at the back and out at the front.
 */
#include "contacts/friends_store.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>
#include <thread>

#include <unicode/ustring.h>

#include "app/id_text.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"

namespace friends {

void push_event(EventList& list, FriendEvent event) {
  std::lock_guard lock(list.mu);
  if (list.items.size() > kMaxEvents) list.items.pop_front();
  list.items.push_back(std::move(event));
}

std::optional<FriendEvent> pop_event(EventList& list) {
  std::lock_guard lock(list.mu);
  if (list.items.empty()) return std::nullopt;
  FriendEvent e = std::move(list.items.front());
  list.items.pop_front();
  return e;
}

namespace {

// Copies the matching requests in book order while holding book_mu. That mutex is not recursive,
// so the caller must not hold it already.
std::vector<Request> requests_of(const Friends& f, Richtung r) {
  std::lock_guard lock(f.book_mu);
  std::vector<Request> out;
  for (const auto& q : f.book.anfragen)
    if (q.richtung == r) out.push_back(q);
  return out;
}

// A function-local static is built on first use, and C++ makes that step thread-safe, so
// registering a body does not depend on the order in which globals are set up.
std::mutex& sync_body_mu() {
  static std::mutex mu;
  return mu;
}
std::function<void(std::shared_ptr<Friends>)>& sync_body() {
  static std::function<void(std::shared_ptr<Friends>)> body;
  return body;
}

void start_default_sync(std::shared_ptr<Friends> store) {
  // The body is copied under the lock and run outside it, so a later set_sync_body neither waits
  // for the running sync nor changes it.
  std::function<void(std::shared_ptr<Friends>)> body;
  {
    std::lock_guard lock(sync_body_mu());
    body = sync_body();
  }
  if (!body) return;
  try {
    std::thread(std::move(body), std::move(store)).detach();
  } catch (const std::system_error&) {
    // No thread: the store stays as loaded and the page shows the cache.
  }
}

// An unreadable file and an unparsable one give the same empty result, which is what sends
// load_cache on to its next candidate.
std::optional<Buch> read_book(const fs::path& path) {
  auto bytes = base::read_file(path);
  if (!bytes) return std::nullopt;
  auto book = parse_cache(*bytes);
  if (!book) return std::nullopt;
  return std::move(*book);
}

}  // namespace

std::vector<Request> Friends::incoming_requests() const { return requests_of(*this, Richtung::Eingehend); }
std::vector<Request> Friends::outgoing_requests() const { return requests_of(*this, Richtung::Ausgehend); }

namespace {

// Trimming only decides whether the name counts; a name that does is returned with its outer white
// space. Three blanks and the handle anna give "@anna".
std::string label_of(const std::string& name, const std::string& handle, const std::string& vnid) {
  if (!base::trim_unicode(name).empty()) return name;
  if (!handle.empty()) return "@" + handle;
  return partners::format_id(vnid);
}

}  // namespace

std::string label(const Friend& f) { return label_of(f.name, f.handle, f.vnid); }
std::string label(const Request& r) { return label_of(r.name, r.handle, r.vnid); }

std::string lower_case(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode err = U_ZERO_ERROR;
  int32_t n16 = 0;
  // One UTF-8 byte yields at most one UTF-16 unit, so the byte count plus a terminator is enough
  // room.
  std::u16string wide(text.size() + 1, u'\0');
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &n16, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return std::string(text);
  // Lower-casing can lengthen a text: U+0130 becomes two units, an i and a combining dot. Ten
  // units get a buffer of 31.
  std::u16string lower(static_cast<size_t>(n16) * 3 + 1, u'\0');
  err = U_ZERO_ERROR;
  int32_t nl = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(), n16, "", &err);
  if (U_FAILURE(err)) return std::string(text);
  // A UTF-16 unit takes at most three UTF-8 bytes, and a surrogate pair takes four for its two
  // units.
  std::string out(static_cast<size_t>(nl) * 3 + 1, '\0');
  int32_t n8 = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &n8, lower.data(), nl, &err);
  if (U_FAILURE(err)) return std::string(text);
  out.resize(static_cast<size_t>(n8));
  return out;
}

std::vector<Friend> Friends::sorted_friends() const {
  std::lock_guard lock(book_mu);
  // Sorting a copy leaves the book's own order alone, and that order is what the stable sort falls
  // back on for equal labels.
  std::vector<Friend> list = book.freunde;
  std::stable_sort(list.begin(), list.end(), [](const Friend& a, const Friend& b) {
    if (a.online != b.online) return a.online;
    return lower_case(label(a)) < lower_case(label(b));
  });
  return list;
}

std::vector<Einladung> Friends::invitations() const {
  std::lock_guard lock(invitations_mu);
  return invitation_list;
}

void Friends::remove_invitation(const std::string& id) {
  std::lock_guard lock(invitations_mu);
  std::erase_if(invitation_list, [&](const Einladung& e) { return e.id == id; });
}

RelayContext Friends::relay_context() const {
  // The relay address and identity are read without a lock because they are set before the sync
  // starts. The token lock is still held when the device name lock is taken, so code that needs
  // both must take them in this order.
  RelayContext c{relay, identity, {}, {}};
  std::lock_guard token_lock(token_mu);
  c.token = token;
  std::lock_guard name_lock(device_name_mu);
  c.device_name = device_name;
  return c;
}

void set_sync_body(std::function<void(std::shared_ptr<Friends>)> body) {
  std::lock_guard lock(sync_body_mu());
  sync_body() = std::move(body);
}

fs::path cache_path(const fs::path& config_dir) { return config_dir / "freunde.json"; }
fs::path backup_path(const fs::path& config_dir) { return config_dir / "freunde.bak.json"; }

Buch load_cache(const fs::path& config_dir) {
  if (auto b = read_book(cache_path(config_dir))) return std::move(*b);
  if (auto b = read_book(backup_path(config_dir))) return std::move(*b);
  return Buch{};
}

void save_cache(const fs::path& config_dir, const Buch& book) {
  if (config_dir.empty()) return;  // a store without a folder keeps its book in memory only
  std::error_code ec;
  fs::create_directories(config_dir, ec);
  const fs::path main_file = cache_path(config_dir);
  // The backup is taken before the new text is written, so it holds the previous save. On the
  // first save there is nothing to copy.
  if (fs::exists(main_file, ec)) fs::copy_file(main_file, backup_path(config_dir), fs::copy_options::overwrite_existing, ec);
  const fs::path tmp = config_dir / "freunde.json.tmp";
  const std::string text = cache_text(book);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) return;
  }
  fs::rename(tmp, main_file, ec);
}

void cap_requests(std::vector<Request>& list) {
  if (list.size() <= kMaxRequests) return;
  const size_t excess = list.size() - kMaxRequests;
  // Indices are sorted instead of the entries, so the survivors keep their order. With 202
  // requests the excess is 2 and 201 are candidates; if one of those was sent, it goes first,
  // followed by the oldest received one.
  std::vector<size_t> order(list.size() - 1);  // the last one is not a candidate
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    bool sent_a = list[a].richtung == Richtung::Ausgehend, sent_b = list[b].richtung == Richtung::Ausgehend;
    if (sent_a != sent_b) return sent_a;
    return list[a].wann < list[b].wann;
  });
  std::vector<bool> drop(list.size(), false);
  for (size_t k = 0; k < excess; ++k) drop[order[k]] = true;
  size_t w = 0;
  for (size_t i = 0; i < list.size(); ++i)
    if (!drop[i]) {
      if (w != i) list[w] = std::move(list[i]);
      ++w;
    }
  list.resize(w);
}

std::shared_ptr<Friends> get_or_start(std::shared_ptr<Friends>& slot, const StartArgs& args) {
  // The slot is checked and filled without a lock, so calls on the same slot must not overlap.
  if (slot) return slot;
  auto store = std::make_shared<Friends>();
  store->relay = args.relay;
  store->config_dir = args.config_dir;
  store->identity = args.identity ? args.identity() : std::string();
  store->device_name = args.device_name ? args.device_name() : std::string();
  store->book = load_cache(args.config_dir);
  if (args.session_token) {
    std::string token(base::trim_unicode(*args.session_token));
    std::lock_guard lock(store->token_mu);
    // A new store's token is empty, so a session token of nothing but white space changes nothing
    // here and sets no wake.
    if (token != store->token) {
      store->token = std::move(token);
      store->wake->store(true);
    }
  }
  if (!store->started.exchange(true)) {
    if (args.start_sync)
      args.start_sync(store);
    else
      start_default_sync(store);
  }
  // The slot is filled after the start, so an exception from start_sync leaves it empty and the
  // next call begins again.
  slot = store;
  return store;
}

}  // namespace friends
