/*
 * Keeps the owning organisation's number and the time it was checked in one sealed file.
 * store_owner_org seals a two-key JSON text and writes it atomically; load_owner_org undoes these
 * steps and gives nullopt at the first one that fails, so its caller cannot tell a missing file
 * from a damaged one. Both use the same entropy; a changed value would make files already stored
 * unreadable.
 */
#include "update/tunnel_owner_file.hpp"

#include "app/config_dir.hpp"
#include "app/json_strict.hpp"
#include "base/bytes.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "security/sealed_text.hpp"

namespace setup_service {

namespace {
// This file's own entropy, not the job file's.
constexpr std::string_view kOwnerEntropy = "ondara svc-owner-org.json 1";
}  // namespace

std::filesystem::path owner_org_path() {
  if (auto m = app_settings::machine_config_dir()) return *m / "svc-owner-org.json";
  return app_settings::config_dir() / "svc-owner-org.json";
}

void store_owner_org(const std::filesystem::path& file, uint64_t org, uint64_t checked_at,
                     const std::function<void(const std::string&)>& log) {
  const std::string text = "{\"org\":" + std::to_string(org) + ",\"checked_at\":" + std::to_string(checked_at) + "}";
  // A failed seal returns before the write, so an earlier file keeps its contents.
  auto sealed = crypto::seal_dpapi_text(base::as_bytes(text), base::as_bytes(kOwnerEntropy));
  if (!sealed) {
    if (log) log("tunnel: owner organisation not stored (DPAPI not available)");
    return;
  }
  if (auto st = base::write_file_atomic(file, *sealed); !st && log)
    log("tunnel: owner organisation not stored: " + st.error().text());
}

std::optional<StoredOrg> load_owner_org(const std::filesystem::path& file) {
  auto text = base::read_file(file, 64 * 1024);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  auto opened = crypto::open_dpapi_text(base::trim(*text), base::as_bytes(kOwnerEntropy));
  if (!opened) return std::nullopt;
  auto j = main::parse_json_strict(*opened);
  if (!j || !j->is_object() || !j->contains("org") || !j->contains("checked_at")) return std::nullopt;
  auto org = main::strict_unsigned((*j)["org"]);
  auto at = main::strict_unsigned((*j)["checked_at"]);
  if (!org || !at) return std::nullopt;
  // An org of 0 is still a successful load, meaning that no organisation was recorded; only
  // nullopt means nothing usable was stored.
  return StoredOrg{*org, *at};
}

}  // namespace setup_service
