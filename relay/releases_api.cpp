/*
 * Offers release packages over HTTP and vouches for them with a signature. A GET of the feed reads
 * the manifest, then reads, hashes and signs each package it names; a GET of a package sends the
 * file's bytes. Both go through handle(), which expects a path already accepted by
 * is_releases_api_path(). Nothing is kept between requests, so a changed manifest or package shows
 * at the next one. The public base must be set before the feed is asked for, or its addresses lack
 * scheme and host.
 */
#include "relay/releases_api.hpp"

#include <cstdio>

#include "base/files.hpp"
#include "base/json.hpp"
#include "security/digest.hpp"
#include "security/tunnel_release.hpp"

namespace relay {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr uint64_t kMaxPackage = 256u << 20;
constexpr uint64_t kMaxManifest = 64u << 10;

// The replace handler puts a substitute character for invalid UTF-8, where dump() would otherwise
// throw.
ApiResponse reply(unsigned status, const json& j) {
  return {status, j.dump(-1, ' ', false, json::error_handler_t::replace)};
}

// Names in the manifest are plain file names of the releases folder.
bool plain_name(std::string_view n) {
  // The empty name must fail: text_of() gives an empty string for an absent key, which an empty
  // request in package() would equal. Refusing a leading dot rules out "." and "..".
  if (n.empty() || n.size() > 128 || n.front() == '.') return false;
  for (char c : n)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
          c == '_'))
      return false;
  return true;
}

// A value that is not a string counts as absent, so callers test only for empty.
std::string text_of(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<json> read_manifest(const fs::path& dir) {
  std::error_code ec;
  fs::path m = dir / "manifest.json";
  // No manifest means nothing is offered, not an error: the feed then answers 200 with an empty
  // object.
  if (!fs::exists(m, ec)) return json::object();
  auto text = base::read_file(m, kMaxManifest);
  if (!text) return std::unexpected(text.error());
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return base::fail("manifest.json is not a JSON object");
  for (const char* k : {"file", "tunnel_file"}) {
    std::string n = text_of(doc, k);
    // A key that is present but empty or not a string fails here too, since its text is empty;
    // only leaving the key out means no package.
    if (doc.contains(k) && !plain_name(n)) return base::fail(std::string("manifest.json: ") + k + " is no plain file name");
  }
  return doc;
}

std::string hex_of(const crypto::Digest32& d) { return base::hex_encode(base::ByteView(d.data(), d.size())); }

}  // namespace

bool is_releases_api_path(std::string_view path) { return path == "/vn/ru/darerad" || path.starts_with("/vn/ru/pkg/"); }

Result<std::unique_ptr<ReleasesApi>> ReleasesApi::open(const fs::path& data_dir, const fs::path& releases_dir) {
  auto key = Signer::load_or_create(data_dir, "release.key");
  if (!key) return std::unexpected(key.error());
  // An empty releases_dir selects the "releases" folder under data_dir.
  return std::unique_ptr<ReleasesApi>(new ReleasesApi(releases_dir.empty() ? data_dir / "releases" : releases_dir, std::move(*key)));
}

std::string ReleasesApi::public_hex() const { return key_.public_hex(); }

ApiResponse ReleasesApi::handle(const ApiRequest& req) const {
  if (req.method != "GET") return reply(405, {{"error", "method not allowed"}});
  std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));
  if (path == "/vn/ru/darerad") return feed();
  // substr() throws if the path is shorter than the prefix, hence the need for the path check
  // beforehand.
  return package(path.substr(std::string_view("/vn/ru/pkg/").size()));
}

ApiResponse ReleasesApi::feed() const {
  auto m = read_manifest(dir_);
  if (!m) {
    std::fprintf(stderr, "od-relay: releases: %s\n", m.error().text().c_str());
    return reply(500, {{"error", "release manifest unusable"}});
  }
  json out = json::object();
  // The same message layout the program checks: label, platform, version, hash, size.
  auto entry = [&](const char* file_key, const char* version_key, const std::string& prefix,
                   auto message_of) -> std::optional<std::string> {
    std::string name = text_of(*m, file_key), version = text_of(*m, version_key);
    if (name.empty()) return std::nullopt;
    // Hash, size and signature all come from this one read, so they describe the same bytes.
    auto body = base::read_file(dir_ / name, kMaxPackage);
    if (!body) return body.error().text();
    std::string sha = hex_of(crypto::sha256({base::as_bytes(*body)}));
    uint64_t size = body->size();
    auto sig = key_.sign_raw(message_of(version, sha, size));
    if (!sig) return sig.error().text();
    out[prefix + "version"] = version;
    out[prefix + "url"] = base_ + "/ru/pkg/" + name;
    out[prefix + "sha256"] = sha;
    out[prefix + "size"] = size;
    out[prefix + "sig"] = base::hex_encode(*sig);
    return std::nullopt;
  };
  auto program_msg = [](const std::string& v, const std::string& sha, uint64_t size) {
    return "vantora-update-v1\nwin\n" + v + "\n" + sha + "\n" + std::to_string(size);
  };
  auto tunnel_msg = [](const std::string& v, const std::string& sha, uint64_t size) {
    update::TunnelRelease t;
    t.version = v;
    t.sha256 = sha;
    t.size = size;
    return update::tunnel_signed_text(t);
  };
  // Both entries run while this list is built, before either error is looked at. An empty optional
  // means success or not offered; one failure turns the whole feed into a 500, even if the other
  // package is fine.
  for (auto [err, what] : {std::pair{entry("file", "version", "", program_msg), "program"},
                           std::pair{entry("tunnel_file", "tunnel_version", "tunnel_", tunnel_msg), "tunnel"}}) {
    if (err) {
      std::fprintf(stderr, "od-relay: releases: %s package: %s\n", what, err->c_str());
      return reply(500, {{"error", "release package unreadable"}});
    }
  }
  // The key "url" has no prefix, so notes appear only with a program package; a feed with just
  // "tunnel_url" has none.
  if (out.contains("url")) out["notes"] = text_of(*m, "notes");
  return reply(200, out);
}

ApiResponse ReleasesApi::package(std::string_view name) const {
  auto m = read_manifest(dir_);
  if (!m) return reply(500, {{"error", "release manifest unusable"}});
  // Only what the manifest offers is served; nothing else of the folder.
  if (!plain_name(name) || (name != text_of(*m, "file") && name != text_of(*m, "tunnel_file")))
    return reply(404, {{"error", "not found"}});
  auto body = base::read_file(dir_ / std::string(name), kMaxPackage);
  if (!body) return reply(404, {{"error", "not found"}});
  return {200, std::move(*body), "application/octet-stream"};
}

}  // namespace relay
