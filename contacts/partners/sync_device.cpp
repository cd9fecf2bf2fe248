/*
 * Fills each record by position, so the initialisers must follow the member order of SyncDevice;
 * an at of 0 is replaced by last.
 */
#include "contacts/partners/sync_device.hpp"

namespace partners {

std::vector<SyncDevice> to_sync_devices(const std::vector<Partner>& entries) {
  std::vector<SyncDevice> out;
  out.reserve(entries.size());
  for (const Partner& p : entries)
    out.push_back({p.id, p.name, p.group, p.note, p.favorite, p.last, p.count, p.seconds, p.at != 0 ? p.at : p.last,
                   p.deleted});
  return out;
}

}  // namespace partners
