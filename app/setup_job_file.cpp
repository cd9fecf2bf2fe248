/*
 * Stores one set-up job as JSON and reads it back under strict checks. Writer, reader and remover
 * share the path from pending_setup_path. read_pending_setup checks ownership and write rights
 * first, then reads a bounded amount, then lets parse_job judge the content; a failure at any step
 * gives no job.
 */
#include "app/setup_job_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "app/config_dir.hpp"
#include "app/json_access.hpp"
#include "app/json_strict.hpp"
#include "app/state_files.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "security/secret_file.hpp"

namespace setup_service {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool owned_and_closed(const fs::path& p) {
  struct stat st {};
  // lstat looks at the entry itself, not at a link's target. On Linux a link reports mode 0777, so
  // the write test below refuses it.
  if (::lstat(p.c_str(), &st) != 0) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool code_ok(std::string_view code) {
  // Judges the trimmed view only; parse_job keeps job.code as it stood in the file, surrounding
  // white space included.
  std::string_view c = base::trim(code);
  if (c.size() < 6 || c.size() > 24) return false;
  for (char ch : c)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_'))
      return false;
  return true;
}

fs::path pending_setup_path() {
  auto machine = app_settings::machine_config_dir();
  return (machine ? *machine : app_settings::config_dir()) / "pending-setup.json";
}

std::string job_text(const Job& job) {
  // Built by hand to keep this key order, since nlohmann::json sorts its keys by default.
  return "{\n  \"code\": \"" + main::json_escape(job.code) + "\",\n  \"name\": \"" + main::json_escape(job.name) +
         "\",\n  \"consent\": \"" + main::json_escape(job.consent) + "\",\n  \"at\": " + std::to_string(job.at) +
         "\n}";
}

std::optional<Job> parse_job(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::nullopt;
  auto parsed = main::parse_json_strict(base::strip_boms(text));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& j = *parsed;
  Job job;
  auto code = j.find("code");
  if (code == j.end() || !code->is_string()) return std::nullopt;
  job.code = code->get<std::string>();
  for (auto [key, out] : {std::pair{"name", &job.name}, std::pair{"consent", &job.consent}}) {
    auto it = j.find(key);
    // An absent name or consent leaves the field empty, while a present one of another type
    // rejects the whole job.
    if (it == j.end()) continue;
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  if (auto at = j.find("at"); at != j.end()) {
    // Refuses -1, 1.5 and "5" alike; without the key, at stays 0.
    if (!at->is_number_unsigned()) return std::nullopt;
    job.at = at->get<uint64_t>();
  }
  if (!code_ok(job.code)) return std::nullopt;
  return job;
}

bool job_file_trusted(const fs::path& file) {
  // The folder counts as well: whoever can write to it could swap the file, whatever the file's
  // own mode.
  return owned_and_closed(file) && owned_and_closed(file.parent_path());
}

std::optional<Job> read_pending_setup() {
  fs::path p = pending_setup_path();
  // Anybody who may plant this file chooses the PC's password, consent and owner.
  if (!job_file_trusted(p)) return std::nullopt;
  auto text = base::read_file(p, 64 * 1024);
  if (!text) return std::nullopt;
  return parse_job(*text);
}

Status write_pending_setup(const Job& job) {
  // The code is not redeemed yet: only the service that redeems it reads it.
  return crypto::write_secret_file(pending_setup_path(), job_text(job), machine_rights::Reader::ServiceOnly);
}

Status remove_pending_setup() {
  std::error_code ec;
  fs::remove(pending_setup_path(), ec);
  // fs::remove sets no error for a file that is already gone, so removing twice succeeds.
  if (ec) return base::fail(ec.message());
  return base::ok();
}


}  // namespace setup_service
