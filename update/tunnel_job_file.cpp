/*
 * Keeps a single enrol job as a JSON file in a folder of its own, with the token sealed.
 * store_enrol_job seals the token, makes the folder anew, applies the four rights steps and only
 * then writes the file, so the job never lies in a folder whose rights are not yet set.
 * load_enrol_job goes the other way: parse_job_file checks the shape, then the token is opened and
 * the fields are checked against each other. Storing and deleting both clear the whole folder, so
 * nothing else may be kept in it.
 */
#include "update/tunnel_job_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "app/config_dir.hpp"
#include "app/json_strict.hpp"
#include "base/bytes.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "security/sealed_text.hpp"
#include "update/replace_file.hpp"

namespace setup_service {

namespace {

using nlohmann::json;

// This file's own entropy: a token sealed for another file cannot be opened here.
constexpr std::string_view kJobEntropy = "ondara tunnel-enrol.job 1";

// Quotes and escapes a string for JSON; bytes that are not UTF-8 become replacement characters
// instead of raising an exception.
std::string json_text(std::string_view s) { return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace); }

void remove_folder(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

fs::path private_dir() {
  if (auto m = app_settings::machine_config_dir()) return *m / "svc-private";
  return app_settings::config_dir() / "svc-private";
}

base::Error path_error(const fs::path& path, std::string_view error) {
  return base::Error(path.string() + ": " + std::string(error));
}

// Orgs 7 and 9 give "orgs":[7,9], an empty list gives []. The keys must keep the names
// parse_job_file looks up.
std::string job_file_text(const TunnelJob& j, std::string_view sealed) {
  std::string orgs;
  for (int64_t o : j.orgs) orgs += (orgs.empty() ? "" : ",") + std::to_string(o);
  return "{\"token\":" + json_text(sealed) + ",\"orgs\":[" + orgs + "],\"id\":" + json_text(j.id) +
         ",\"claimed_at\":" + std::to_string(j.claimed_at) + ",\"exp\":" + std::to_string(j.exp) +
         ",\"attempts\":" + std::to_string(j.attempts) + ",\"next_try\":" + std::to_string(j.next_try) + "}";
}

std::optional<TunnelJob> parse_job_file(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::nullopt;
  text = base::strip_boms(text);
  // The depth is checked on the raw text, before the parser works through it.
  if (!main::json_nesting_ok(text, 8)) return std::nullopt;
  auto parsed = main::parse_json_strict(text);  // a key given twice makes it unreadable
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& o = *parsed;
  TunnelJob j;
  auto token = o.find("token");
  auto id = o.find("id");
  if (token == o.end() || !token->is_string() || id == o.end() || !id->is_string()) return std::nullopt;
  j.token = token->get<std::string>();
  j.id = id->get<std::string>();
  // An empty result refuses the whole file. A missing optional key gives 0 instead, so a job
  // without "attempts" and "next_try" loads as one with no tries made. The UINT32_MAX limit for
  // attempts belongs to the narrowing cast below.
  auto number = [&](const char* key, uint64_t max, bool required) -> std::optional<uint64_t> {
    auto it = o.find(key);
    if (it == o.end()) return required ? std::nullopt : std::optional<uint64_t>(0);
    return main::strict_unsigned(*it, max);
  };
  auto claimed = number("claimed_at", UINT64_MAX, true), exp = number("exp", UINT64_MAX, true),
       attempts = number("attempts", UINT32_MAX, false), next = number("next_try", UINT64_MAX, false);
  if (!claimed || !exp || !attempts || !next) return std::nullopt;
  j.claimed_at = *claimed;
  j.exp = *exp;
  j.attempts = uint32_t(*attempts);
  j.next_try = *next;
  if (auto orgs = o.find("orgs"); orgs != o.end()) {
    if (!orgs->is_array()) return std::nullopt;
    for (const auto& e : *orgs) {
      // An unsigned value above INT64_MAX would turn negative in the int64_t read below, so it
      // refuses the file.
      if (!e.is_number_integer() || (e.is_number_unsigned() && e.get<uint64_t>() > uint64_t(INT64_MAX)))
        return std::nullopt;
      j.orgs.push_back(e.get<int64_t>());
    }
  }
  return j;
}

FolderRights real_folder_rights() {
  FolderRights r;
  // The service's account owns it, nobody else may enter, and nothing is inherited into it.
  r.set_owner = [](const fs::path& d) { return ::chown(d.c_str(), ::geteuid(), ::getegid()) == 0 ? 0 : errno; };
  // ENODATA (no ACL set) and ENOTSUP (no ACLs on this file system) mean there is nothing to remove
  // and count as done.
  r.reset = [](const fs::path& d) {
    if (::removexattr(d.c_str(), "system.posix_acl_access") == 0 || errno == ENODATA || errno == ENOTSUP) return 0;
    return errno;
  };
  // While an access ACL exists, chmod's group bits only set its mask; the reset step has to run
  // first for 0700 to be the whole rule.
  r.grant = [](const fs::path& d) { return ::chmod(d.c_str(), 0700) == 0 ? 0 : errno; };
  // A default ACL would be handed on to files created in the folder, so it must be gone before the
  // job file is written.
  r.no_inheritance = [](const fs::path& d) {
    if (::removexattr(d.c_str(), "system.posix_acl_default") == 0 || errno == ENODATA || errno == ENOTSUP) return 0;
    return errno;
  };
  return r;
}

std::optional<TunnelJob> load_enrol_job(const fs::path& dir, const LogLine& service_log, const LogLine& install_log) {
  auto text = base::read_file(dir / "tunnel-enrol.job", 64 * 1024);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  // Shared end of the refusals below. Removing the folder keeps the same file from being reported
  // again at the next load.
  auto damaged = [&]() -> std::optional<TunnelJob> {
    const std::string line =
        "WARN  tunnel: enrol job file not readable by the service (damaged or not written by it) - deleted";
    if (service_log) service_log(line);
    if (install_log) install_log(line);
    remove_folder(dir);
    return std::nullopt;
  };
  auto job = parse_job_file(*text);
  if (!job) return damaged();
  auto token = crypto::open_dpapi_text(job->token, base::as_bytes(kJobEntropy));
  if (!token || base::trim(*token).empty()) return damaged();
  // From here on the job holds the plain token, exactly as opened; the trim above serves only to
  // refuse a blank one.
  job->token = *token;
  // A job must have an ID and expire after it was claimed: claimed_at 100 with exp 100 is refused,
  // with exp 101 it loads.
  if (job->id.empty() || job->exp <= job->claimed_at) return damaged();
  return job;
}

Status store_enrol_job(const TunnelJob& job, const fs::path& dir, const FolderRights& rights) {
  // Sealing comes before anything is deleted, so when it fails the earlier job stays in place.
  auto sealed = crypto::seal_dpapi_text(base::as_bytes(job.token), base::as_bytes(kJobEntropy));
  if (!sealed) return base::fail("DPAPI not available - token not stored");
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return std::unexpected(path_error(dir, ec.message()));
  // mkdir fails if something already stands at the path, so success means a new folder that starts
  // with no more than 0700. The parent folder must exist.
  if (::mkdir(dir.c_str(), 0700) != 0) return std::unexpected(path_error(dir, update::os_error_text(errno)));
  // The steps run in this order and stop at the first failure, which removes the folder before any
  // token is in it. A step left unset counts as failed. The names serve only the error text.
  for (auto [step, name] : {std::pair{&rights.set_owner, "/setowner"}, {&rights.reset, "/reset"},
                            {&rights.grant, "/grant:r"}, {&rights.no_inheritance, "/inheritance:r"}}) {
    if (!*step || (*step)(dir) != 0) {
      remove_folder(dir);
      return base::fail("icacls " + std::string(name) + " failed - token not stored");
    }
  }
  const fs::path file = dir / "tunnel-enrol.job";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(update::os_error_text(errno));
  const std::string text = job_file_text(job, *sealed);
  // write may take only part of the text, so the loop goes on from `done`; an interrupted call is
  // simply repeated.
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved first because close may overwrite it.
      int e = errno;
      ::close(fd);
      return base::fail(update::os_error_text(e));
    }
    done += size_t(n);
  }
  // Success is reported only after the file's data has been flushed to storage.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return base::fail(update::os_error_text(e));
  }
  ::close(fd);
  return base::ok();
}

void delete_enrol_job(const fs::path& dir) { remove_folder(dir); }

}  // namespace setup_service
