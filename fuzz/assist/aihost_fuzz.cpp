// The command host's request dispatch: any body gives an answer that is compact
// JSON, and nothing runs. File operations are left out so the fuzzer never
// reads or writes the machine's files.
#include <cstddef>
#include <cstdint>
#include <string>

#include "assist/aihost.hpp"
#include "base/json.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("op") && j["op"].is_string()) {
    auto op = j["op"].get<std::string>();
    if (op == "read_file" || op == "write_file" || op == "list_dir") return 0;
  }
  bool ran = false;
  auto runner = [&](const std::string&, const std::string&, int) {
    ran = true;
    return aihost::ok_reply("");
  };
  std::string op;
  auto a = aihost::dispatch(body, runner, &op);
  auto out = nlohmann::json::parse(aihost::answer_json(a), nullptr, false);
  fuzzing::check(out.is_object() && out.contains("ok"), "answer is a JSON object with ok");
  fuzzing::check(!ran || op == "shell" || op == "system_info", "only shell and system_info reach the runner");
  return 0;
}
