// --synctest: one device sync of the signed-in account with the relay.
#include <cstdio>

#include "account/device_sync.hpp"
#include "app/host_state.hpp"
#include "contacts/partners/partners.hpp"
#include "diag/cli_sync.hpp"
#include "net/account_session.hpp"

namespace cli_tools {

int sync_test(std::shared_ptr<app_core::HostState> shared) {
  auto session = account::load_session();
  // Without a session it stops before the device list is loaded.
  if (!session) {
    std::fprintf(stderr, "Abgleich: nicht angemeldet\n");
    return 1;
  }
  auto book = partners::load();
  auto devices = account::to_sync_devices(book);
  std::printf("Konto: %s\n", session->user.c_str());
  std::printf("Gesendet: %zu Geraete\n", devices.size());
  // Flushed before the request, so the account and the count are visible while the relay is being
  // waited for.
  std::fflush(stdout);
  auto reply = account::sync_devices(shared->relay_url, session->token, devices);
  if (!reply) {
    std::printf("Abgleich fehlgeschlagen: %s\n", reply.error().text().c_str());
    return 1;
  }
  std::printf("Empfangen: %zu Geraete (Stand %llu)\n", reply->devices.size(), (unsigned long long)reply->rev);
  // Merges into `book` in place and tells whether that changed anything; the list is saved only
  // then. The count printed below is taken after the merge, so it can differ from the number sent.
  bool changed = account::merge_devices(book, reply->devices);
  if (changed) partners::save(book);
  std::printf("Liste: %s, %zu Eintraege\n", changed ? "geaendert" : "unveraendert", book.entries.size());
  return 0;
}

}  // namespace cli_tools
