// Turning an enrolled PC's installed tunnel service into a running one, against
// an abstract service manager so that every outcome can be driven by a fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace activation {

// The tunnel could not start; `code` is the service-specific exit code.
struct StartFailure {
  uint32_t code = 0;
  std::string msg;
};

// The service body's failure: a start failure, or any other error.
struct BodyError {
  std::optional<StartFailure> start_failure;
  Error error{""};
};
using BodyResult = std::expected<void, BodyError>;

inline constexpr uint32_t kStopped = 1, kRunning = 4, kAlreadyRunning = 1056, kServiceSpecific = 1066;

struct ScmStatus {
  uint32_t state = 0;
  uint32_t win32 = 0;
  uint32_t specific = 0;
};

struct ScmError {
  std::string op;
  uint32_t code = 0;
};

// One service as the service manager shows it.
class Scm {
 public:
  virtual ~Scm() = default;
  virtual bool elevated() = 0;
  virtual bool enrolled() = 0;
  virtual std::expected<void, ScmError> set_auto() = 0;
  virtual std::expected<void, uint32_t> start() = 0;
  virtual std::expected<ScmStatus, uint32_t> status() = 0;
  virtual void sleep(std::chrono::nanoseconds d) = 0;
};

struct Activated {
  uint64_t waited_ms = 0;
  bool already_running = false;
};

struct NotElevated {};
struct NotEnrolled {};
struct Config {
  std::string op;
  uint32_t code = 0;
};
struct StartFailed {
  uint32_t code = 0;
};
struct StoppedImmediately {
  uint32_t win32 = 0;
  uint32_t specific = 0;
};
struct Timeout {
  uint32_t state = 0;
};
struct Query {
  uint32_t code = 0;
};
using Failure = std::variant<NotElevated, NotEnrolled, Config, StartFailed, StoppedImmediately, Timeout, Query>;
using Outcome = std::expected<Activated, Failure>;

std::string text(const Failure& f);
std::string reason(const Failure& f);

using AuditFn = std::function<void(std::string_view event, const nlohmann::json& detail)>;

Outcome activate_with(Scm& scm, std::chrono::nanoseconds limit, std::string_view by, const AuditFn& audit);
std::pair<std::string, nlohmann::json> audit_entry(const Outcome& outcome, std::string_view by);

// (Win32 exit code, service-specific exit code) of the body's result.
std::pair<uint32_t, uint32_t> exit_code_of(const BodyResult& r);
std::string describe_exit(uint32_t win32, uint32_t specific);

}  // namespace activation
