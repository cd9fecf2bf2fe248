/*
 * Polls the relay and carries its answers into the shared store. sync_loop runs a check every half
 * second, and a check becomes a round when the wake flag is set or enough time has passed. A round
 * replaces the book with the relay's lists, reports the result as an event and then, unless they
 * are paused, fetches the invitations. A failed round leaves the book and its cache untouched.
 */
#include "contacts/friends_sync.hpp"

#include <thread>

#include "app/id_text.hpp"
#include "app/viewer_identity.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "contacts/friends_book.hpp"

namespace friends {

namespace {

uint64_t clamp_now(int64_t t) { return t < 0 ? 0 : static_cast<uint64_t>(t); }

// Drops everything but ASCII digits, so a grouped ID such as "123 456" and the plain "123456"
// compare equal.
std::string digits(std::string_view s) {
  std::string d;
  for (char c : s)
    if (c >= '0' && c <= '9') d += c;
  return d;
}

void invitations_step(Friends& store, const SyncDeps& deps) {
  auto text = relay_exchange(store.relay, "einladungen", auth_body(store.relay_context()), deps.limits);
  if (!text) {
    if (text.error().kind == ContactError::Kind::InvitationsUnsupported) {
      int64_t now = deps.now();
      // Sets the time of the next attempt: at second 1000 the pause of 600 ends at 1600. The lists
      // themselves go on being fetched meanwhile.
      store.invitations_retry_at.store(now < 0 ? kInvitationsPause : static_cast<uint64_t>(now) + kInvitationsPause);
    }
    return;
  }
  // Not JSON counts as an empty object; JSON is read from its text, so repeated members are seen.
  Result<EinladungenAntwort> answer = nlohmann::json::accept(*text)
                                          ? read_einladungen_antwort(std::string_view(*text))
                                          : read_einladungen_antwort(nlohmann::json::object());
  if (!answer) return;
  std::vector<Einladung> current;
  for (auto& e : answer->einladungen) {
    if (e.id.empty() || e.link.empty()) continue;
    // The limit comes after the filter, so entries without an ID or link do not use up one of the
    // 50 places.
    if (current.size() == kMaxInvitations) break;
    current.push_back(std::move(e));
  }
  std::vector<Einladung> fresh;
  {
    std::lock_guard lock(store.seen_mu);
    for (const auto& e : current)
      if (store.seen_invitations.insert(e.id).second) fresh.push_back(e);
    // Past 500 IDs the set shrinks to those in the current answer, so it cannot grow without end.
    // Current invitations stay known and are not announced again in the next round.
    if (store.seen_invitations.size() > kMaxSeenInvitations) {
      store.seen_invitations.clear();
      for (const auto& e : current) store.seen_invitations.insert(e.id);
    }
  }
  {
    std::lock_guard lock(store.invitations_mu);
    store.invitation_list = current;
  }
  for (const auto& e : fresh) {
    // A name made only of invisible characters would leave the notice without one.
    std::string who = account::clean_identity_text(e.name, kMaxLabelChars);
    if (base::trim_unicode(who).empty()) who = partners::format_id(e.vnid);
    push_event(*store.events, FriendEvent{FriendEvent::Kind::Invited, std::move(who), e.titel});
  }
}

}  // namespace

// Builds the new book completely before taking book_mu, so readers wait only for the comparison,
// the swap and, after a change, the save.
bool merge_stand(Friends& store, const Stand& stand, uint64_t now) {
  Buch b;
  b.version = 1;
  b.freunde = stand.freunde;
  for (auto r : stand.eingehend) {
    r.richtung = Richtung::Eingehend;
    b.anfragen.push_back(std::move(r));
  }
  for (auto r : stand.ausgehend) {
    r.richtung = Richtung::Ausgehend;
    b.anfragen.push_back(std::move(r));
  }
  b.blockiert = stand.blockiert;
  b.vnid = digits(stand.vnid);
  b.konto = stand.konto;
  b.stand = now;
  // IDs are reduced to digits before the filters below, so one without a single digit is already
  // empty when they test it.
  for (auto& f : b.freunde) {
    f.vnid = digits(f.vnid);
    for (auto& d : f.geraete) d.vnid = digits(d.vnid);
    std::erase_if(f.geraete, [](const FriendDevice& d) { return d.vnid.empty(); });
  }
  for (auto& r : b.anfragen) r.vnid = digits(r.vnid);
  for (auto& x : b.blockiert) x.vnid = digits(x.vnid);
  std::erase_if(b.freunde, [](const Friend& f) { return contact_key(f.vnid, f.person, f.handle).empty(); });
  std::erase_if(b.anfragen, [](const Request& r) { return contact_key(r.vnid, r.person, r.handle).empty(); });
  std::erase_if(b.blockiert, [](const Blockiert& x) { return contact_key(x.vnid, x.person, x.handle).empty(); });
  // Received requests come first, so sent ones are the first to go.
  if (b.freunde.size() > kMaxFriends) b.freunde.resize(kMaxFriends);
  if (b.anfragen.size() > kMaxRequests) b.anfragen.resize(kMaxRequests);

  // The lock covers the save as well, so two merges cannot write the temporary file at the same
  // time and the cache matches the book. The time of the answer is left out of the comparison;
  // otherwise each round would rewrite the files.
  std::lock_guard lock(store.book_mu);
  const Buch& old = store.book;
  bool changed = b.freunde != old.freunde || b.anfragen != old.anfragen || b.blockiert != old.blockiert ||
                 b.konto != old.konto;
  store.book = std::move(b);
  if (changed) save_cache(store.config_dir, store.book);
  return changed;
}

void sync_round(Friends& store, const SyncDeps& deps) {
  auto text = relay_exchange(store.relay, "stand", auth_body(store.relay_context()), deps.limits);
  std::expected<Stand, ContactError> stand = std::unexpected(ContactError{});
  if (text) {
    // An empty or non-JSON answer is unreadable too: taking it as "{}" would empty the list and then its backup.
    auto s = read_stand(std::string_view(*text));
    if (s) stand = std::move(*s);
    else stand = std::unexpected(ContactError{ContactError::Kind::Other, "Antwort unverstaendlich: " + s.error().text()});
  } else {
    stand = std::unexpected(text.error());
  }
  if (stand) merge_stand(store, *stand, clamp_now(deps.now()));
  const int64_t now = deps.now();
  // The time is stored after a failure too, so an unreachable relay is asked again after 20
  // seconds and not at the next half-second check.
  store.last_sync.store(clamp_now(now));
  if (!stand) {
    store.relay_reached.store(false);
    push_event(*store.events, FriendEvent{FriendEvent::Kind::Error, error_text(stand.error())});
    return;
  }
  store.relay_reached.store(true);
  {
    std::lock_guard lock(store.book_mu);
    uint64_t n_friends = store.book.freunde.size(), n_requests = store.book.anfragen.size();
    push_event(*store.events, FriendEvent{FriendEvent::Kind::Refreshed, {}, {}, n_friends, n_requests});
  }
  if (clamp_now(now) >= store.invitations_retry_at.load()) invitations_step(store, deps);
}

void sync_check(Friends& store, const SyncDeps& deps) {
  const int64_t now = deps.now();
  const bool woken = store.wake->exchange(false);
  bool due = woken;
  if (!due && now >= 0) {
    uint64_t last = store.last_sync.load(), n = static_cast<uint64_t>(now);
    // A clock that was set back counts as zero seconds passed, where a plain unsigned subtraction
    // would wrap to a huge number. With a last sync at 100, second 119 is not due and second 120
    // is. A new store starts at 0, so its first check is normally due at once.
    due = (n > last ? n - last : 0) >= kSyncEvery;
  }
  // The exchange lets one caller at a time into a round; another that finds busy set leaves
  // without waiting.
  if (due && !store.busy.exchange(true)) {
    sync_round(store, deps);
    store.busy.store(false);
  }
}

SyncDeps real_sync_deps() {
  SyncDeps d;
  d.now = [] {
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  d.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  return d;
}

// The loop owns a handle, so the store lives at least as long as the loop. Without a stop function
// it does not return.
void sync_loop(std::shared_ptr<Friends> store, const SyncDeps& deps) {
  for (;;) {
    if (deps.stop && deps.stop()) return;
    sync_check(*store, deps);
    deps.sleep(std::chrono::milliseconds(500));
  }
}

// The temporary dependencies live until the call ends, so the reference stays valid for the whole
// loop.
void sync_loop(std::shared_ptr<Friends> store) { sync_loop(std::move(store), real_sync_deps()); }

}  // namespace friends
