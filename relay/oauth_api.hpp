// Browser sign-in at the relay: the sign-in page of /vn/oauth/start, its form, and
// the code-for-token exchange of /vn/oauth/token (authorization code with PKCE,
// S256, loopback redirect only). Passwords are Argon2id; codes live in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "relay/failure_lock.hpp"
#include "relay/http_routes.hpp"
#include "relay/password_gate.hpp"

struct sqlite3;

namespace relay {

bool is_oauth_api_path(std::string_view path);

// Tries within the lock-out window, per address.
struct OauthLimits {
  std::size_t failures = 5;
  std::chrono::minutes window{15};
  std::chrono::seconds code_life{60};
  // Sign-ins of one address being checked at once; more are turned away for a moment.
  std::size_t in_flight_per_address = 2;
  std::chrono::seconds busy_retry{1};  // Retry-After when turned away for load
};

class OauthApi {
 public:
  // Password checks run on `workers`; without them, inline.
  static Result<std::unique_ptr<OauthApi>> open(const std::filesystem::path& db_file, std::shared_ptr<base::Clock> clock,
                                                OauthLimits limits = {}, HashWorkers workers = {});
  ~OauthApi();
  OauthApi(const OauthApi&) = delete;
  OauthApi& operator=(const OauthApi&) = delete;

  // `done` gets the answer on the calling thread; a sign-in answers once its password is checked.
  void handle(const ApiRequest& req, std::function<void(ApiResponse)> done);

 private:
  struct Grant {
    std::string handle, challenge, redirect, device;
    base::Clock::time_point expires;
  };
  OauthApi(sqlite3* db, std::shared_ptr<base::Clock> clock, OauthLimits limits, HashWorkers workers)
      : db_(db), clock_(std::move(clock)), limits_(limits), workers_(std::move(workers)),
        lock_(clock_, {limits.failures, limits.window}) {}
  ApiResponse start_page(const ApiRequest& req);
  std::optional<ApiResponse> form_post(const ApiRequest& req, const std::function<void(ApiResponse)>& done);
  ApiResponse token(const ApiRequest& req);

  sqlite3* db_;
  std::shared_ptr<base::Clock> clock_;
  OauthLimits limits_;
  HashWorkers workers_;
  std::map<std::string, std::size_t> in_flight_;  // per address
  std::mutex mutex_;
  std::map<std::string, Grant> grants_;
  FailureLock lock_;
};

// `od-relay admin --data DIR password EMAIL`: the password comes on standard input.
bool is_password_command(int argc, char** argv);
int run_password_command(int argc, char** argv);
Status set_account_password(const std::filesystem::path& data_dir, std::string_view email, std::string_view password);

}  // namespace relay
