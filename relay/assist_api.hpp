// The assistant service under /vn/ai/: who may use it on which PC (allowed), one
// step of a run (step) and the technician's asks, approvals and denials (log).
// A step is answered from an operator's script or forwarded to a model endpoint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "relay/http_routes.hpp"

namespace relay {

struct AssistLimits {
  std::size_t max_body = 8u << 20;
  std::size_t max_history = 200;
  std::size_t max_text = 64u << 10;   // bytes of one history entry
  std::size_t max_image = 6u << 20;   // base64 characters
  uint32_t max_side = 16384;          // pixels
  std::size_t max_log_text = 900;     // characters
};

// What the script expects of the request it answers; unset fields are not checked.
struct StepExpect {
  std::optional<std::string> last_role;
  std::optional<std::string> last_contains;
  std::optional<bool> picture;
  std::optional<int64_t> w, h;
};

struct ScriptStep {
  StepExpect expect;
  std::string answer;  // a StepAnswer object, compact
};

struct AssistOptions {
  std::vector<std::pair<std::string, std::string>> allow;  // (user, PC ID)
  uint32_t steps_per_hour = 120;
  std::optional<std::vector<ScriptStep>> script;
  std::optional<std::string> upstream;  // URL of a model endpoint
};

// Takes --ai-allow USER:PCID (repeatable), --ai-steps-per-hour N, --ai-script FILE
// and --ai-upstream URL out of argv (argc shrinks); the script is read here.
Result<AssistOptions> take_assist_options(int& argc, char** argv);
Result<std::vector<ScriptStep>> parse_script(std::string_view text);

bool is_assist_api_path(std::string_view path);

class AssistApi {
 public:
  using Clock = std::function<int64_t()>;  // seconds
  // Forwards a StepRequest body; gives the status and the answer body.
  using Upstream = std::function<Result<std::pair<unsigned, std::string>>(const std::string& url, const std::string& body)>;

  explicit AssistApi(AssistOptions opt = {}, AssistLimits limits = {}, Clock clock = {}, Upstream upstream = {});
  ApiResponse handle(const ApiRequest& req, const TokenLookup& users, const std::filesystem::path& db_file);

 private:
  bool allowed(const std::string& user, const std::string& id, const std::filesystem::path& db_file) const;
  ApiResponse step(const std::string& user, const std::string& body, const std::filesystem::path& db_file);
  ApiResponse log(const std::string& user, const std::string& body, const std::filesystem::path& db_file);

  AssistOptions opt_;
  AssistLimits lim_;
  Clock clock_;
  Upstream upstream_;
  std::mutex mu_;
  std::map<std::string, std::vector<int64_t>> steps_;  // user -> step times of the last hour
  std::map<std::pair<std::string, std::string>, std::size_t> script_pos_;
};

// The server's instance, set up once by main before the server runs.
AssistApi& assist_api();
void configure_assist_api(AssistOptions opt);

}  // namespace relay
