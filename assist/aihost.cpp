/*
 * Turns the JSON body of one request into one encoded reply. serve_request asks the gates first,
 * and only an open gate lets dispatch parse the body and hand it to the shell, window or file
 * handlers. Their Answer is serialised by answer_json and queued under the request's id. The
 * remaining helpers bound success texts, decode raw bytes and expand paths for those handlers.
 * Nothing is remembered here between requests.
 */
#include "assist/aihost.hpp"
#include "assist/aihost_files.hpp"
#include "assist/aihost_shell.hpp"
#include "assist/aihost_windows.hpp"
#include "base/text_format.hpp"

#include <cstdlib>

#include "app/logs.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "net/codec.hpp"

namespace aihost {

namespace {

using json = nlohmann::json;

// A request that is no object, an absent key and a value of another type all yield the empty
// string, so a handler has one case to check: a missing path ends as "path missing".
std::string field(const json& req, const char* key) {
  if (!req.is_object()) return {};
  auto it = req.find(key);
  return it != req.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string cap_text(std::string_view text) {
  if (text.size() <= kAnswerTextBytes) return std::string(text);
  // text[cut] is the first byte left out. If a three-byte character starts at 32767, byte 32768 is
  // a continuation byte, so cut drops to 32767 and the whole character goes. The marker is added
  // on top of the limit.
  size_t cut = kAnswerTextBytes;
  // Back up over continuation bytes so a character is never split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\n… (cut)";
}

// Success texts are capped here, error texts pass at full length. The exit code stays empty until
// run_shell fills it in.
Answer ok_reply(std::string_view text) { return Answer{true, cap_text(text), {}, std::nullopt}; }
Answer error_reply(std::string_view text) { return Answer{false, {}, std::string(text), std::nullopt}; }

std::string answer_json(const Answer& a) {
  json j = json::object();
  j["ok"] = a.ok;
  if (a.ok) {
    j["text"] = a.text;
    if (a.exit_code) j["exit_code"] = *a.exit_code;
  } else {
    j["error"] = a.error;
  }
  // By default dump throws on invalid UTF-8; with replace, a bad byte becomes U+FFFD and the
  // answer still goes out.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

Answer dispatch(std::string_view body, const ShellRunner& run, std::string* op_out) {
  json req = json::parse(body, nullptr, false);
  // Unparsable input becomes null, so the fields below read as empty and the request ends as an
  // unknown operation instead of an exception.
  if (req.is_discarded()) req = nullptr;
  std::string op = field(req, "op");
  if (op_out) {
    bool has_op = req.is_object() && req.contains("op") && req["op"].is_string();
    *op_out = has_op ? op : "?";
  }
  auto runner = run ? run : ShellRunner(run_shell);
  // Any shell name other than "cmd" counts as "powershell".
  if (op == "shell") return runner(field(req, "command"), field(req, "shell") == "cmd" ? "cmd" : "powershell",
                                   kShellLimitSeconds);
  if (op == "system_info") return runner(std::string(system_info_query()), "powershell", kSystemInfoLimitSeconds);
  if (op == "windows") return windows();
  if (op == "list_dir") return list_dir(field(req, "path"));
  if (op == "read_file") return read_file(field(req, "path"));
  // A request without content arrives here with an empty string, which creates an empty file or
  // empties an existing one.
  if (op == "write_file") return write_file(field(req, "path"), field(req, "content"));
  return error_reply(base::fmt("unknown operation: {}", op));
}

void serve_request(uint32_t id, std::string_view body, const Push& queue, const Gates& gates) {
  std::string op = "?";
  Answer answer;
  // The pause is tested before the notice, so its text wins when both apply. An unset pause gate
  // means not paused, whereas an unset notice gate or session 0 refuses the request. Both refusals
  // parse the body just to name the operation in the log.
  if (gates.paused && gates.paused()) {
    json req = json::parse(body, nullptr, false);
    if (req.is_object() && req.contains("op") && req["op"].is_string()) op = req["op"].get<std::string>();
    answer = error_reply(kPausedText);
  } else if (!gates.notice_shown || !gates.notice_shown() || gates.session == 0 || !gates.notice_owner ||
             gates.notice_owner() != gates.session) {
    // Only the session that switched the notice on is served.
    json req = json::parse(body, nullptr, false);
    if (req.is_object() && req.contains("op") && req["op"].is_string()) op = req["op"].get<std::string>();
    answer = error_reply(kNoticeText);
  } else {
    answer = dispatch(body, gates.run, &op);
  }
  // The log names the operation and its outcome, not the command or path. A command that ran but
  // exited with an error still counts as ok.
  std::string line = base::fmt("assistant: {} -> {}", op, answer.ok ? "ok" : "refused/failed");
  if (gates.log) gates.log(line);
  else main::capture_log(line);
  if (queue) (void)queue(proto::encode(proto::AiRes{id, answer_json(answer)}));
}

std::string decode_text(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::string out;
    // Counts whole 16-bit units after the mark; an odd last byte is dropped. FF FE 41 00 gives n =
    // 1 and the unit 0x0041, "A".
    size_t n = (bytes.size() - 2) / 2;
    for (size_t i = 0; i < n; ++i) {
      auto unit = [&](size_t k) {
        return static_cast<char32_t>(static_cast<unsigned char>(bytes[2 + 2 * k]) |
                                     (static_cast<unsigned char>(bytes[3 + 2 * k]) << 8));
      };
      char32_t u = unit(i);
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra ++i
      // skips the low half; a half without its partner becomes U+FFFD below.
      if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
        base::utf8_append(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
        ++i;
      } else if (u >= 0xD800 && u <= 0xDFFF) {
        base::utf8_append(out, 0xFFFD);
      } else {
        base::utf8_append(out, u);
      }
    }
    return out;
  }
  if (base::is_valid_utf8(bytes)) return std::string(bytes);
  return base::utf8_encode(base::utf8_decode(bytes));
}

// Expands a leading "~" and %NAME% parts. "~" counts only when alone or before a slash or
// backslash, so "~name/x" stays as it is.
std::string resolve_path(std::string_view text) {
  std::string p(base::trim_unicode(text));
  if (p == "~" || p.starts_with("~/") || p.starts_with("~\\")) {
    const char* home = std::getenv("USERPROFILE");
    if (!home) home = std::getenv("HOME");
    p = std::string(home ? home : "") + p.substr(1);
  }
  std::string out;
  size_t pos = 0;
  // Values go straight to `out` and are not searched again. An unset name keeps its text with both
  // percent signs, and the search resumes after the closing one. An empty pair "%%" or a single
  // "%" ends the search, and the rest is copied as it stands.
  while (true) {
    size_t open = p.find('%', pos);
    if (open == std::string::npos) break;
    size_t close = p.find('%', open + 1);
    if (close == std::string::npos || close == open + 1) break;
    std::string name = p.substr(open + 1, close - open - 1);
    out += p.substr(pos, open - pos);
    const char* value = std::getenv(name.c_str());
    if (value && base::is_valid_utf8(value)) out += value;
    else out += p.substr(open, close - open + 1);
    pos = close + 1;
  }
  return out + p.substr(pos);
}

}  // namespace aihost
