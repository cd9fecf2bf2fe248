#include "service/link.hpp"

#include "app/config_dir.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"

namespace applink {

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_pass(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size() && hex(v[i + 1]) >= 0 && hex(v[i + 2]) >= 0) {
      out += char(hex(v[i + 1]) * 16 + hex(v[i + 2]));
      i += 2;
    } else if (v[i] == '+') {
      out += ' ';
    } else {
      out += v[i];
    }
  }
  return base::utf8_encode(base::utf8_decode(out));
}

}  // namespace

std::optional<Link> parse(std::string_view text) {
  std::string_view s = base::trim_unicode(text);
  while (s.ends_with('/')) s.remove_suffix(1);
  bool matched = false;
  for (std::string_view p : {"ondara://", "ondara:", "vantora://", "vantora:"}) {
    if (s.starts_with(p)) {
      s.remove_prefix(p.size());
      matched = true;
      break;
    }
  }
  if (!matched) return std::nullopt;
  std::string_view path = s, query;
  if (auto q = s.find('?'); q != std::string_view::npos) {
    path = s.substr(0, q);
    query = s.substr(q + 1);
  }
  std::string_view head = path, tail;
  if (auto sl = path.find('/'); sl != std::string_view::npos) {
    head = path.substr(0, sl);
    tail = base::trim_unicode(path.substr(sl + 1));
  }
  if (head == "meet" && !tail.empty()) {
    Meet m;
    m.room = std::string(tail);
    size_t start = 0;
    while (start <= query.size()) {
      size_t amp = query.find('&', start);
      std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
      if (piece.size() >= 5 && piece.starts_with("pass=")) m.pass = decode_pass(piece.substr(5));
      if (amp == std::string_view::npos) break;
      start = amp + 1;
    }
    return m;
  }
  if (head == "setup") {
    if (tail.size() < 6 || tail.size() > 24) return std::nullopt;
    for (char c : tail) {
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return std::nullopt;
    }
    return Setup{std::string(tail)};
  }
  if (head == "control") {
    std::string digits;
    for (char c : tail) {
      if (c >= '0' && c <= '9') digits += c;
    }
    if (digits.size() < 6) return std::nullopt;
    return Control{digits};
  }
  return std::nullopt;
}

std::filesystem::path inbox_file() { return app_settings::config_dir() / "inbox.txt"; }

}  // namespace applink
