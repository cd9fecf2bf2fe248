// The background catalogue, the user's background choice and the process-wide
// state that holds both, read by the worker, the camera pipeline and the screens.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/bgeffect/tuning.hpp"

namespace bgeffect::catalog {

// 0 off, 1 light blur, 2 strong blur, 3 the catalogue background `text`,
// 4 a choice text of no known form (`text`), treated like off.
struct BackgroundState {
  uint32_t kind = 0;
  std::string text;
  bool active() const { return kind >= 1 && kind <= 3; }
  bool operator==(const BackgroundState&) const = default;
};
using BgChoice = BackgroundState;

std::string choice_text(const BgChoice& c);
BgChoice parse_choice(std::string_view text);

struct BgEntry {
  std::string id, name, name_en, url;
  std::optional<std::string> poster, thumb, sha256;
  float anchor_x = 0.0f, anchor_y = 0.0f;
  bool is_video = false;
  bool operator==(const BgEntry&) const = default;
};

struct ModelEntry {
  std::string id, url, sha256;
  uint32_t version = 0;
  std::shared_ptr<const nlohmann::json> post;  // null JSON when absent
  bool operator==(const ModelEntry& o) const;
};

struct BgCatalog {
  std::vector<BgEntry> backgrounds;
  std::vector<ModelEntry> models;
  std::optional<ModelEntry> legacy_model;
  std::shared_ptr<const nlohmann::json> effect;
  Tuning tuning;
  bool operator==(const BgCatalog& o) const;
};

// Anchors of a "logo" position text: (horizontal, vertical) fractions.
std::pair<float, float> anchors(std::string_view logo);
BgCatalog parse(const nlohmann::json& value);
std::optional<ModelEntry> parse_model(const nlohmann::json& value);
void merge_json(nlohmann::json& target, const nlohmann::json& source);
// "{id}-v{version}-{first 12 of sha256}".
std::string model_identity(const ModelEntry& m);

// The process-wide state, built from the files on first use.
BgChoice load_state();
uint64_t choice_generation();
std::optional<BgCatalog> current();
// The choice in memory only (no file, no relay).
void store_state(BgChoice state);
// The user's choice: kept in memory, "choice.txt" and, signed in, on the relay.
void set_choice(BgChoice choice);
// Identity and path of the downloaded model of a kind.
std::optional<std::pair<std::string, std::filesystem::path>> model_file(bool landscape);
Tuning tuning_for_model(bool landscape);

// Files: the folder, file-name rules, local copies, checked downloads, the queue.
std::filesystem::path dir();
std::optional<std::string> file_name(std::string_view path);
std::optional<std::filesystem::path> local_file(std::string_view path);
std::expected<std::filesystem::path, std::string> download_checked(std::string_view path,
                                                                  std::optional<std::string> sha256);
void request_download(std::string_view path, bool front);
void load_cached_pictures();
struct CachedImage {
  std::shared_ptr<const std::vector<uint8_t>> rgba;
  uint32_t width = 0, height = 0;
};
std::optional<CachedImage> cached_image(const std::string& id);

// The refresh: catalogue (with ETag), the relay's choice, thumbnails, models, the download queue.
void refresh();
void start_refresh();
// Waits until no refresh, download or choice post runs (tests and shutdown).
bool wait_idle(std::chrono::milliseconds limit);
// For tests: drop the state so the next use reads the files again.
void reset_for_tests();

// The signed-in account's token, none when nobody is signed in. The account session is
// the transport's, which media/ does not include: ondara/ sets this at start; unset, the
// choice stays on this PC.
using AccountToken = std::function<std::optional<std::string>()>;
void set_account_token(AccountToken token);

}  // namespace bgeffect::catalog
