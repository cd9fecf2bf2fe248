// What the assistant's threads share: the view the panel shows and the texts it keeps.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace assist {

enum class AssistLogKind : uint8_t { User = 0, Reply = 1, Action = 2, Output = 3, Alert = 4 };

struct AssistLogLine {
  AssistLogKind kind = AssistLogKind::User;
  std::string text;
  bool operator==(const AssistLogLine&) const = default;
};

// Roles: "user", "assistant", "result".
struct HistoryEntry {
  std::string role;
  std::string text;
};

struct PendingApproval {
  std::string op;
  std::string text;
};

enum class Allowed : uint8_t { Unknown, No, Yes };

// Every field is read and written under `mu`, which is never held across a wait.
struct AssistView {
  mutable std::mutex mu;
  std::vector<AssistLogLine> log;
  std::string status;
  std::string reason;
  std::vector<HistoryEntry> history;
  std::optional<PendingApproval> pending;
  bool running = false;
  bool allow_session = false;
  Allowed allowed = Allowed::Unknown;

  // Appends a line; past 400 lines the oldest 100 go at once.
  void push_log(AssistLogKind kind, std::string text);
  // The same with `mu` already held by the caller.
  void push_log_locked(AssistLogKind kind, std::string text);
  void set_status(std::string text);
};

inline constexpr size_t kMaxLogLines = 400;
inline constexpr size_t kLogTrimLines = 100;

// One line: CR and LF become blanks; longer than max characters: the first max and "…".
std::string short_text(std::string_view text, size_t max);

}  // namespace assist
