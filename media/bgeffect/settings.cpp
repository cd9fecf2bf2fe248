/*
 * Keeps the model and processor choices in small text files with an atomic cache in front, loads
 * the person model with a fallback, and holds the latest live figures behind a mutex. The first
 * read of a choice runs the one-time move to the new default, then reads the file and caches the
 * result. Setters update the cache before the file, so later reads in the process see the new
 * choice without touching the disk.
 */
#include "media/bgeffect/settings.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "app/config_dir.hpp"
#include "app/logs.hpp"
#include "base/files.hpp"

namespace bgeffect {
namespace {

namespace fs = std::filesystem;

std::atomic<uint8_t> g_model{0}, g_processor{0};  // 0 unread, else value + 1

std::mutex g_stats_mu;
std::optional<EffectStats> g_stats;

// Trims the text so that a trailing newline doesn't defeat the exact word comparisons in the
// callers. A file that can't be read looks the same as an unset choice.
std::optional<std::string> read_value(const fs::path& p) {
  auto text = base::read_file(p, 4096);
  if (!text) return std::nullopt;
  return std::string(base::trim(*text));
}

// Through a temporary file, so a crash never leaves a half-written setting.
Status write_value(const fs::path& p, std::string_view text) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) return base::fail(ec.message());
  return base::write_file_atomic(p, text);
}

struct MoveRule {
  const char* file;
  const char* marker;
  const char* new_text;
  const char* marker_format;  // "moved from %s to ... (version)\n"
};

// The one-time move to a new default; a failed move leaves no marker, so the next process tries again.
void move_once(const MoveRule& r, const std::string& old_marker_text, const std::string& old_log_text,
               const char* log_format) {
  fs::path dir = app_settings::config_dir();
  // The marker's existence alone decides whether the move has been done; its text is only a record
  // of the old value.
  if (fs::exists(dir / r.marker)) return;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return;
  // The setting goes first and the marker second, so a failure here returns before the marker
  // could block another attempt.
  if (!base::write_file_atomic(dir / r.file, r.new_text)) return;
  char buf[160];
  // Both format strings take exactly one %s. The callers pass only fixed short words, never raw
  // file text, so the result fits the buffer.
  std::snprintf(buf, sizeof buf, r.marker_format, old_marker_text.c_str());
  (void)base::write_file_atomic(dir / r.marker, buf);
  std::snprintf(buf, sizeof buf, log_format, old_log_text.c_str());
  main::debug_log(buf);
}

}  // namespace

// These words are also the file format: model_choice compares against the same spelling, so
// changing one here means changing it there.
const char* model_choice_text(BgModelChoice c) { return c == BgModelChoice::Landscape ? "landscape" : "general"; }

const char* processor_text(BgProcessor p) {
  switch (p) {
    case BgProcessor::Gpu: return "gpu";
    case BgProcessor::Cpu: return "cpu";
    default: return "auto";
  }
}

fs::path model_path() { return app_settings::config_dir() / "meet-bg-model"; }
fs::path processor_path() { return app_settings::config_dir() / "meet-bg-processor"; }

BgModelChoice model_choice() {
  // Stored values are shifted by one because General is itself 0; a cached General is 1 and
  // Landscape is 2.
  if (uint8_t v = g_model.load()) return BgModelChoice(v - 1);
  fs::path dir = app_settings::config_dir();
  if (!fs::exists(dir / "meet-bg-model-default")) {
    auto old = read_value(model_path());
    // The marker tells an explicit "landscape" from a missing or unknown value, which it records
    // as "nothing (landscape)". The log line uses plain "landscape" for both.
    std::string marker = !old ? "nothing (landscape)" : *old == "general" ? "general" : *old == "landscape" ? "landscape"
                                                                                                     : "nothing (landscape)";
    std::string log = old && *old == "general" ? "general" : "landscape";
    move_once({"meet-bg-model", "meet-bg-model-default", "general", "moved from %s to general (0.42.40)\n"}, marker, log,
              "[backgrounds] person model moved once from %s to general (new default)");
  }
  // Read again after the move instead of assuming "general": if the move failed, a stored
  // "landscape" still counts for this process.
  auto v = read_value(model_path());
  BgModelChoice c = v && *v == "landscape" ? BgModelChoice::Landscape : BgModelChoice::General;
  g_model.store(uint8_t(c) + 1);
  return c;
}

BgProcessor processor_choice() {
  if (uint8_t v = g_processor.load()) return BgProcessor(v - 1);
  fs::path dir = app_settings::config_dir();
  if (!fs::exists(dir / "meet-bg-gpu-default")) {
    auto old = read_value(processor_path());
    std::string t = old && (*old == "gpu" || *old == "cpu" || *old == "auto") ? *old : "auto";
    move_once({"meet-bg-processor", "meet-bg-gpu-default", "gpu", "moved from %s to gpu (0.42.38)\n"}, t, t,
              "[backgrounds] processor choice moved once from %s to gpu (new default)");
  }
  auto v = read_value(processor_path());
  // A missing or unknown word means Gpu; Auto is chosen only when the file says so.
  BgProcessor p = !v ? BgProcessor::Gpu : *v == "cpu" ? BgProcessor::Cpu : *v == "auto" ? BgProcessor::Auto : BgProcessor::Gpu;
  g_processor.store(uint8_t(p) + 1);
  return p;
}

void set_model_choice(BgModelChoice c) {
  g_model.store(uint8_t(c) + 1);
  if (auto w = write_value(model_path(), model_choice_text(c)); !w)
    std::fprintf(stderr, "meet: background model not saved: %s\n", w.error().text().c_str());
}

void set_processor_choice(BgProcessor p) {
  g_processor.store(uint8_t(p) + 1);
  if (auto w = write_value(processor_path(), processor_text(p)); !w)
    std::fprintf(stderr, "meet: background processor not saved: %s\n", w.error().text().c_str());
}

void forget_cached_settings() {
  g_model.store(0);
  g_processor.store(0);
}

std::string model_input_problem(const net::Model& m, BgModelChoice c) {
  // General needs a square input and Landscape one strictly wider than high: 256x256 fits only
  // General, 256x144 only Landscape, and 144x256 neither.
  bool fits = c == BgModelChoice::General ? m.input_width == m.input_height : m.input_width > m.input_height;
  if (fits) return {};
  return "unexpected model input " + std::to_string(m.input_width) + "x" + std::to_string(m.input_height);
}

// Tries the server's model first and falls back to the app's bytes when that file can't be read,
// doesn't parse or has the wrong input shape. Either source may be an empty function. The returned
// name shows which one was used, such as "bundled-general" for the app's.
std::expected<NamedModel, std::string> load_person_model(BgModelChoice choice, const ServerModelSource& server,
                                                         const AppModelSource& app) {
  std::optional<std::string> server_reason;
  if (auto offered = server ? server(choice) : std::nullopt) {
    std::string reason;
    auto bytes = base::read_file(offered->path, 256u << 20);
    if (!bytes) {
      reason = bytes.error().text();
    } else {
      auto m = net::Model::parse(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
      if (!m) reason = m.error();
      else if (reason = model_input_problem(*m, choice); reason.empty())
        return NamedModel{std::move(*m), offered->name};
    }
    std::fprintf(stderr, "[backgrounds] server model %s: %s - using the one in the app\n", offered->name.c_str(),
                 reason.c_str());
    server_reason = reason;
  }
  std::vector<uint8_t> bytes = app ? app(choice) : std::vector<uint8_t>{};
  std::string failure;
  auto m = net::Model::parse(bytes);
  if (!m) failure = m.error();
  else failure = model_input_problem(*m, choice);
  if (failure.empty()) return NamedModel{std::move(*m), std::string("bundled-") + model_choice_text(choice)};
  // When both sources fail, the server's reason comes first, so the caller sees why the fallback
  // was needed too.
  if (server_reason) return std::unexpected(*server_reason + "; " + failure);
  return std::unexpected(failure);
}

void publish_stats(std::optional<EffectStats> value) {
  // Declared before the lock, so it is destroyed after the unlock and the previous strings are
  // freed outside the mutex.
  std::optional<EffectStats> old;
  std::lock_guard lk(g_stats_mu);
  old = std::exchange(g_stats, std::move(value));
}

std::optional<EffectStats> current_stats() {
  // Returns a copy made under the lock, so the caller can keep it while another thread publishes.
  std::lock_guard lk(g_stats_mu);
  return g_stats;
}

}  // namespace bgeffect
