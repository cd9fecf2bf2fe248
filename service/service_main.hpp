// `ondara --service`: the service process under its supervisor. The main thread
// reports status and runs the agent supervision; a job thread and an update
// thread run beside it; the control handler only sets flags and reports.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace service {

inline constexpr std::string_view kServiceName = "Ondara";
inline constexpr std::string_view kDisplayName = "Brenvik Remote Fernwartung";
std::string description_text();

// What the service runs; the parts of other subsystems come in as functions.
struct ServiceHooks {
  std::function<void()> remove_leftovers;
  std::function<std::optional<std::filesystem::path>()> updating_flag;
  std::function<void()> service_step;  // one job step; its state lives in the function
  std::function<void()> update_loop;
  std::function<void()> supervise_agent;  // returns once stop_requested()
  std::function<void()> kill_agent;
  std::chrono::milliseconds job_pause{std::chrono::seconds(5)};
};

// Returns when the service has stopped or could not reach its supervisor.
void run_dispatcher(const ServiceHooks& hooks);
void service_main(const ServiceHooks& hooks);
uint32_t control_handler(uint32_t control, uint32_t event_type);

bool stop_requested();
// Reads and clears the session-change flag in one step.
bool take_session_change();
// Sets the description in the service's definition; 0 or the system error code.
uint32_t set_description(std::string_view name);

}  // namespace service
