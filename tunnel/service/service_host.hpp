// The tunnel service `OndaraTunnel` on the machine's service manager: its
// installation and removal, the data folder's access rights, the program's
// entry under the manager, activation through the manager, and the restart
// after the port list changed.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "tunnel/service/activation.hpp"

namespace service {

inline constexpr std::string_view kServiceName = "OndaraTunnel";
inline constexpr std::string_view kDisplayName = "Ondara Tunnel (Kelvosa)";
inline constexpr std::string_view kDescription =
    "Kelvosa data path to the BRENVIK gateway (OT-1701). Outbound TLS 1.3 only.";
// The account as texts and audit details name it, and the system user that stands for it.
inline constexpr std::string_view kAccount = "NT SERVICE\\OndaraTunnel";
inline constexpr std::string_view kAccountUser = "ondara-tunnel";

enum class StartMode { Demand, Auto };
std::string_view mode_text(StartMode m);

bool is_elevated();
// Creates the system user (and its group) the service runs as, when missing.
Status ensure_account();

// The machine-wide set-up lock; without the lock (not obtained in time) callers go on.
class SetupLock {
 public:
  static SetupLock take(std::chrono::milliseconds limit = std::chrono::seconds(60));
  SetupLock(SetupLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  SetupLock(const SetupLock&) = delete;
  SetupLock& operator=(const SetupLock&) = delete;
  SetupLock& operator=(SetupLock&&) = delete;
  ~SetupLock();
  bool held() const { return fd_ >= 0; }

 private:
  explicit SetupLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The service manager as activation sees it, for this one service.
class WinScm : public activation::Scm {
 public:
  bool elevated() override;
  bool enrolled() override;
  std::expected<void, activation::ScmError> set_auto() override;
  std::expected<void, uint32_t> start() override;
  std::expected<activation::ScmStatus, uint32_t> status() override;
  void sleep(std::chrono::nanoseconds d) override;

 private:
  std::expected<void, activation::ScmError> open();
  bool opened_ = false;
};

Status install();
Status uninstall();
// Root owns the data folder, the service's group may change it (2770, files 0640).
Status secure_data_dir();
// True when it was running and was started again, false when it was not running.
Result<bool> restart_if_running();
Status activate_by(std::string_view by);
Status activate();

// `--service`: the program's life under the service manager; fails outside it.
Status run();

}  // namespace service
