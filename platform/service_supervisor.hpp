// The service program's side of the service manager: the link its supervisor
// hands down (the "dispatcher connection"), status reports up, controls down.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/service_table.hpp"

namespace platform::services {

class ControllerLink {
 public:
  // The link of a process started by a supervisor; error 1063 for any other process.
  static SysResult<std::shared_ptr<ControllerLink>> connect();
  explicit ControllerLink(int fd) : fd_(fd) {}
  ~ControllerLink();
  ControllerLink(const ControllerLink&) = delete;
  ControllerLink& operator=(const ControllerLink&) = delete;

  // False when the supervisor is gone.
  bool report(const ServiceStatus& st);
  // Calls `handler(control, event type)` for every control until the link closes.
  void run_controls(const std::function<void(uint32_t, uint32_t)>& handler);

 private:
  int fd_;
  std::mutex write_mu_;
};

// Called first thing by each program's main: when this process was started as a
// service's supervisor, runs it and never returns. Otherwise notes that this
// program can serve as a supervisor.
void run_supervisor_if_asked();
// Whether this process passed run_supervisor_if_asked().
bool has_supervisor_entry();

}  // namespace platform::services
