/*
 * Carries out the user's contact actions in two halves: a change to the book under its lock, saved
 * to the cache, and then a relay call on a worker. A refusal by the book comes back as the return
 * value and starts no worker, while the relay's answer arrives later as an event. Sending or
 * dismissing invitations skips the book and goes straight to the worker.
 */
#include "contacts/friend_actions.hpp"

#include <algorithm>

#include "base/digits.hpp"
#include "base/utf8.hpp"
#include "contacts/friend_calls.hpp"
#include "contacts/friends_book.hpp"

namespace friends {

namespace {

bool has_token(const Friends& store) {
  std::lock_guard lock(store.token_mu);
  return !store.token.empty();
}

std::string device_name_of(const Friends& store) {
  std::lock_guard lock(store.device_name_mu);
  return store.device_name;
}

void run_worker(Friends& store, std::function<void()> body) {
  if (store.start_worker) store.start_worker(std::move(body));
  else start_worker(std::move(body));
}

}  // namespace

std::expected<std::string, ContactError> send_request(Friends& store, std::string_view input) {
  std::string key = normalize_id(input);
  const auto digits = std::count_if(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
  // Text that is no contact ID passes this check, so that request_friend can answer with InvalidId
  // instead of a sign-in prompt.
  if (is_contact_id(key) && digits != 9 && digits != 10 && !has_token(store))
    return std::unexpected(ContactError{ContactError::Kind::NeedsSignIn});
  {
    std::lock_guard lock(store.book_mu);
    // device_name_of locks device_name_mu while book_mu is held, so code that needs both must take
    // them in this order.
    auto r = request_friend(store.book, key, device_name_of(store), unix_now());
    if (!r) return std::unexpected(r.error());
    save_cache(store.config_dir, store.book);
  }
  // The worker captures copies instead of the store reference, so it runs without the book and its
  // lock.
  run_worker(store, [c = store.relay_context(), key, events = store.events, wake = store.wake] {
    request_worker(c, key, {}, events, wake);
  });
  return display_id(input);
}

namespace {

// The local change under the book lock with the cache write, then the relay call
// with the contact's label as it was before the change.
template <class Change>
std::expected<void, ContactError> change_then_call(Friends& store, const std::string& key, Change change,
                                                   void (*worker)(RelayContext, std::string, std::string, Events, Wake)) {
  std::string name;
  {
    std::lock_guard lock(store.book_mu);
    // The label is read first because a decline or removal erases the record it comes from;
    // afterwards label_for could fall back to the bare display form.
    name = label_for(store.book, key);
    if (auto r = change(store.book); !r) return std::unexpected(r.error());
    save_cache(store.config_dir, store.book);
  }
  run_worker(store, [c = store.relay_context(), key, name, worker, events = store.events, wake = store.wake] {
    worker(c, key, name, events, wake);
  });
  return {};
}

}  // namespace

std::expected<std::string, ContactError> accept(Friends& store, const Request& request) {
  const std::string id = normalize_id(contact_key_of(request));
  auto r = change_then_call(
      store, id,
      [&](Buch& b) -> std::expected<void, ContactError> {
        if (auto f = accept_request(b, id, unix_now()); !f) return std::unexpected(f.error());
        return {};
      },
      accept_worker);
  if (!r) return std::unexpected(r.error());
  return label(request);
}

std::expected<void, ContactError> decline_request(Friends& store, std::string_view text) {
  const std::string key = normalize_id(text);
  return change_then_call(store, key, [&](Buch& b) { return remove_requests(b, key); }, decline_worker);
}

std::expected<void, ContactError> remove(Friends& store, const Friend& f) {
  const std::string id = normalize_id(contact_key_of(f));
  return change_then_call(store, id, [&](Buch& b) { return remove_friend(b, id); }, remove_worker);
}

std::expected<void, ContactError> invite_to_meeting(Friends& store, const Friend& f, std::string_view title,
                                                    std::string_view link) {
  std::string target;
  // Three passes choose the PC: the first online one with a valid ID, then the first with a valid
  // ID, then the friend's own ID. With an offline 111111111 listed before an online 222222222, the
  // target is 222222222.
  for (const auto& d : f.geraete)
    if (d.online && is_device_key(base::digits_of(d.vnid)) && target.empty()) target = base::digits_of(d.vnid);
  for (const auto& d : f.geraete)
    if (target.empty() && is_device_key(base::digits_of(d.vnid))) target = base::digits_of(d.vnid);
  if (target.empty() && is_device_key(base::digits_of(f.vnid))) target = base::digits_of(f.vnid);
  if (target.empty()) return std::unexpected(ContactError{ContactError::Kind::NoDevice});
  std::string clean_link(base::trim_unicode(link));
  // The refusal comes before the worker starts, so a link that ends in "#abc" is not sent to the
  // relay.
  if (clean_link.find('#') != std::string::npos) return std::unexpected(ContactError{ContactError::Kind::KeyInLink});
  std::string clean_title(base::trim_unicode(title));
  run_worker(store, [c = store.relay_context(), target, clean_title, clean_link, name = label(f), events = store.events,
                wake = store.wake] { invite_worker(c, target, clean_title, clean_link, name, events, wake); });
  return {};
}

void dismiss_invitations(const RelayContext& c, std::vector<std::string> ids) {
  // The caller hands over a context and no store, so a worker starter set in the store is not
  // consulted here.
  start_worker([c, ids = std::move(ids)] { withdraw_invitations_worker(c, ids); });
}

}  // namespace friends
