// The effect's two user settings (person model, where it runs), the loading of
// the person model for a choice, and the process-wide slot of live figures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "media/bgeffect/net_model.hpp"

namespace bgeffect {

enum class BgModelChoice : uint8_t { General = 0, Landscape = 1 };
enum class BgProcessor : uint8_t { Auto = 0, Gpu = 1, Cpu = 2 };

const char* model_choice_text(BgModelChoice c);
const char* processor_text(BgProcessor p);

std::filesystem::path model_path();
std::filesystem::path processor_path();

// Read once per process (with the one-time move to the new default), then cached.
BgModelChoice model_choice();
BgProcessor processor_choice();
// The process value changes even when the file cannot be written.
void set_model_choice(BgModelChoice c);
void set_processor_choice(BgProcessor p);
// For tests: forget both cached values so the files are read again.
void forget_cached_settings();

struct ServerModel {
  std::string name;
  std::filesystem::path path;
};
using ServerModelSource = std::function<std::optional<ServerModel>(BgModelChoice)>;
using AppModelSource = std::function<std::vector<uint8_t>(BgModelChoice)>;

struct NamedModel {
  net::Model model;
  std::string name;
};

// Empty when the model's input fits the choice, else "unexpected model input WxH".
std::string model_input_problem(const net::Model& m, BgModelChoice c);
std::expected<NamedModel, std::string> load_person_model(BgModelChoice choice, const ServerModelSource& server,
                                                         const AppModelSource& app);

struct EffectStats {
  std::optional<std::string> adapter;
  std::string gpu_error;
  std::string model;
  std::string model_failure;  // why the chosen model is not the one loaded; empty when it is
  float compose_ms = 0, output_fps = 0, net_ms = 0, masks_per_s = 0, gap_p95_ms = 0;
  uint32_t every = 1;
  uint8_t kind = 0;
};

void publish_stats(std::optional<EffectStats> value);
std::optional<EffectStats> current_stats();

}  // namespace bgeffect
