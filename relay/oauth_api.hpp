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

struct sqlite3;

namespace relay {

bool is_oauth_api_path(std::string_view path);

// Tries within the lock-out window, per account and per address.
struct OauthLimits {
  std::size_t failures = 5;
  std::chrono::minutes window{15};
  std::chrono::seconds code_life{60};
};

class OauthApi {
 public:
  static Result<std::unique_ptr<OauthApi>> open(const std::filesystem::path& db_file, std::shared_ptr<base::Clock> clock,
                                                OauthLimits limits = {});
  ~OauthApi();
  OauthApi(const OauthApi&) = delete;
  OauthApi& operator=(const OauthApi&) = delete;

  ApiResponse handle(const ApiRequest& req);

 private:
  struct Grant {
    std::string handle, challenge, redirect, device;
    base::Clock::time_point expires;
  };
  OauthApi(sqlite3* db, std::shared_ptr<base::Clock> clock, OauthLimits limits)
      : db_(db), clock_(std::move(clock)), limits_(limits), lock_(clock_, {limits.failures, limits.window}) {}
  ApiResponse start_page(const ApiRequest& req);
  ApiResponse form_post(const ApiRequest& req);
  ApiResponse token(const ApiRequest& req);

  sqlite3* db_;
  std::shared_ptr<base::Clock> clock_;
  OauthLimits limits_;
  std::mutex mutex_;
  std::map<std::string, Grant> grants_;
  FailureLock lock_;
};

// `od-relay admin --data DIR password EMAIL`: the password comes on standard input.
bool is_password_command(int argc, char** argv);
int run_password_command(int argc, char** argv);
Status set_account_password(const std::filesystem::path& data_dir, std::string_view email, std::string_view password);

}  // namespace relay
