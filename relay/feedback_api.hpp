// POST /vn-feedback: a user's idea or error report, cut to its limits, stored in
// the feedback table; a per-address limit keeps one sender from filling it.
#pragma once

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "relay/http_routes.hpp"

struct sqlite3;

namespace relay {

bool is_feedback_path(std::string_view path);

struct FeedbackLimits {
  std::size_t max_body = 64 * 1024;
  std::size_t per_address = 10;
  std::chrono::minutes window{10};
};

class FeedbackApi {
 public:
  static Result<std::unique_ptr<FeedbackApi>> open(const std::filesystem::path& db_file,
                                                   std::shared_ptr<base::Clock> clock, FeedbackLimits limits = {});
  ~FeedbackApi();
  FeedbackApi(const FeedbackApi&) = delete;
  FeedbackApi& operator=(const FeedbackApi&) = delete;

  ApiResponse handle(const ApiRequest& req);

 private:
  FeedbackApi(sqlite3* db, std::shared_ptr<base::Clock> clock, FeedbackLimits limits)
      : db_(db), clock_(std::move(clock)), limits_(limits) {}
  sqlite3* db_;
  std::shared_ptr<base::Clock> clock_;
  FeedbackLimits limits_;
  std::mutex mutex_;
  std::map<std::string, std::deque<base::Clock::time_point>> sent_;
};

}  // namespace relay
