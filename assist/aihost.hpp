// The assistant's command host on the controlled PC: serves one AiReq (shell
// command, system information, windows, folder listing, file read and write)
// and answers with an AiRes carrying the same id. Answers are English texts
// for the assistant, never translated.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace aihost {

inline constexpr int kShellLimitSeconds = 90;
inline constexpr int kSystemInfoLimitSeconds = 30;
inline constexpr size_t kOutputReadBytes = 65536;
inline constexpr size_t kAnswerTextBytes = 32768;
inline constexpr size_t kMaxWindows = 200;
inline constexpr size_t kMaxDirEntries = 500;
inline constexpr size_t kFileReadBytes = 65536;
inline constexpr size_t kBinaryTestBytes = 4096;
inline constexpr size_t kMaxWriteBytes = 204800;

struct Answer {
  bool ok = false;
  std::string text;                   // success answers
  std::string error;                  // failure answers
  std::optional<int32_t> exit_code;   // commands only
};

Answer ok_reply(std::string_view text);
Answer error_reply(std::string_view text);
// Compact JSON, keys in alphabetical order.
std::string answer_json(const Answer& a);
// At most 32768 bytes, cut at a character boundary and marked.
std::string cap_text(std::string_view text);

// The session's outgoing queue of encoded messages; false when it is closed.
using Push = std::function<bool(std::vector<uint8_t>)>;
using ShellRunner = std::function<Answer(const std::string& command, const std::string& shell, int limit_s)>;

// What the host bar says when a request starts, and who switched its notice on.
struct Gates {
  std::function<bool()> paused;
  std::function<bool()> notice_shown;
  std::function<uint64_t()> notice_owner;
  uint64_t session = 0;                       // the requesting session's registry slot
  std::function<void(std::string_view)> log;  // empty: the capture log
  ShellRunner run;                            // empty: run_shell
};

inline constexpr std::string_view kPausedText =
    "The person at the PC has paused the control. Wait for them or ask the technician.";
inline constexpr std::string_view kNoticeText = "The assistant notice is not shown on this PC - request refused.";

void serve_request(uint32_t id, std::string_view body, const Push& queue, const Gates& gates);
// The dispatch without the gates, the log line and the queue.
Answer dispatch(std::string_view body, const ShellRunner& run, std::string* op_out = nullptr);

// The bytes of a command's output file: UTF-16LE after FF FE, else UTF-8, invalid parts replaced.
std::string decode_text(std::string_view bytes);

std::string resolve_path(std::string_view text);

}  // namespace aihost
