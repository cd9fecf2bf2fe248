/*
 * Plays the host side of a session with a drawn 640x480 picture instead of a captured screen.
 * start_session moves the session's media into a detached thread, which announces the screen,
 * sends one full JPEG frame and then loops over the viewer's input. Input is printed, optionally
 * written to a log file, and answered with visible reactions: a cursor echo, a coloured square or
 * an echoed clipboard text. Once a second a counter tile goes out, so the picture keeps changing.
 */
#include "host/testhost.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include "base/overload.hpp"
#include "base/text_format.hpp"

#include "base/files.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "host/input_injector.hpp"
#include "host/testhost_font.hpp"
#include "media/codec/encoder.hpp"
#include "net/codec.hpp"

namespace testhost {

namespace {

constexpr uint8_t kQuality = 80;
// The area of the counter. draw_screen blackens it and the session sends just this rectangle each
// second, so the counter text has to stay inside it.
constexpr uint32_t kBoxX = 16, kBoxY = 432, kBoxW = 160, kBoxH = 36;

// Pixels outside the picture are dropped, which lets text run over an edge. The lowest byte of the
// colour is red: 0x0000FF is red and 0xFF0000 blue.
void put(Picture& pic, int x, int y, uint32_t c) {
  if (x < 0 || y < 0 || x >= int(kWidth) || y >= int(kHeight)) return;
  uint8_t* p = &pic.rgb[(size_t(y) * kWidth + size_t(x)) * 3];
  p[0] = c & 0xFF, p[1] = (c >> 8) & 0xFF, p[2] = (c >> 16) & 0xFF;
}

std::optional<std::vector<uint8_t>> jpeg_of(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h) {
  return encoder::encode_jpeg(rgb, w, h, kQuality);
}

// Injects nothing: it only answers the injector's questions with the US layout.
class LayoutOnly final : public hostside::InputBackend {
 public:
  // Accepts the codes 0x01 to 0xFF.
  bool knows_vk(uint16_t vk) override { return vk != 0 && vk < 0x100; }
  void send_key(const hostside::KeyStep&) override {}
  std::optional<hostside::LayoutKey> layout_key(char32_t cp) override {
    int v = us_layout_vk(cp);
    if (v < 0) return std::nullopt;
    // Splits the packed answer of us_layout_vk: 0x131, for "!", becomes key 0x31 with shift.
    return hostside::LayoutKey{uint16_t(v & 0xFF), (v & 0x100) != 0, false, false};
  }
  bool caps_lock() override { return false; }
  void move_to(int32_t, int32_t) override {}
  void move_by(int32_t, int32_t) override {}
  void button(uint8_t, bool) override {}
  void wheel(int32_t) override {}
  std::optional<hostside::Point> cursor() override { return std::nullopt; }
  void set_cursor(int32_t, int32_t) override {}
  hostside::ScreenRect virtual_desktop() override { return {0, 0, kWidth, kHeight}; }
  bool send_sas() override { return false; }
};

void append_log(std::string_view line) {
  const char* path = std::getenv("VN_TESTHOST_LOG");
  // With the variable unset or empty, no file is written.
  if (!path || !*path) return;
  std::string text(line);
  text.push_back('\n');
  (void)base::append_file(path, text);
}

// No message counts as success: a picture that could not be encoded is skipped and the session
// goes on. Only a refusal by the sink gives false.
bool send(const hostside::MsgSink& out, const std::optional<proto::Msg>& m) {
  if (!m) return true;
  return out(*m);
}

}  // namespace

// Glyphs are 5 by 7 dots, each drawn as a square of scale pixels. A character advances 6 * scale,
// which leaves one blank column; one without a glyph still advances and shows as a gap.
void draw_text(Picture& pic, int x, int y, int scale, std::string_view text, uint32_t colour) {
  int cx = x;
  for (char32_t c : base::utf8_decode(text)) {
    if (const auto* g = glyph(c)) {
      for (int row = 0; row < 7; ++row) {
        for (int col = 0; col < 5; ++col) {
          // Bit 4 of a row is the leftmost dot, so a row value of 0b10000 lights column 0 only.
          if (((*g)[row] >> (4 - col) & 1) == 0) continue;
          for (int dy = 0; dy < scale; ++dy)
            for (int dx = 0; dx < scale; ++dx) put(pic, cx + col * scale + dx, y + row * scale + dy, colour);
        }
      }
    }
    cx += 6 * scale;
  }
}

Picture draw_screen(uint32_t counter) {
  Picture pic;
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      uint8_t* p = &pic.rgb[(size_t(y) * kWidth + x) * 3];
      // Red grows from 0 at the left to 255 at x = 639, green likewise down to y = 479; blue is
      // constant.
      p[0] = uint8_t(x * 255 / 639), p[1] = uint8_t(y * 255 / 479), p[2] = 128;
    }
  }
  // The black copy goes first, two pixels lower and to the right, so the white text lies on top of
  // it.
  auto shadowed = [&](int x, int y, int scale, std::string_view t) {
    draw_text(pic, x + 2, y + 2, scale, t, 0);
    draw_text(pic, x, y, scale, t, 0xFFFFFFFF);
  };
  shadowed(40, 60, 4, "VANTORA");
  shadowed(40, 120, 4, "TESTHOST");
  draw_text(pic, 40, 200, 3, "640X480 JPEG", 0xFFFFFFFF);
  for (uint32_t y = kBoxY; y < kBoxY + kBoxH; ++y)
    for (uint32_t x = kBoxX; x < kBoxX + kBoxW; ++x) put(pic, int(x), int(y), 0);
  // The remainder keeps the text to four characters. At scale 4, "T:99" covers x 22 to 113 and y
  // 436 to 463, within the box that ends at 175 and 467.
  draw_text(pic, 22, 436, 4, base::fmt("T:{}", counter % 100), 0xFFFF);
  return pic;
}

std::optional<proto::Msg> full_frame(uint32_t counter) {
  auto jpeg = jpeg_of(draw_screen(counter).rgb, kWidth, kHeight);
  if (!jpeg) return std::nullopt;
  return proto::Frame{kWidth, kHeight, std::move(*jpeg)};
}

// Cuts a rectangle out row by row: the source advances by the full picture width, the copy by w.
// The rectangle must lie inside the picture, as nothing is clipped here.
std::optional<proto::Msg> tile_of(const Picture& pic, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  std::vector<uint8_t> cut(size_t{w} * h * 3);
  for (uint32_t r = 0; r < h; ++r) {
    std::copy_n(&pic.rgb[(size_t(y + r) * kWidth + x) * 3], size_t{w} * 3, &cut[size_t{r} * w * 3]);
  }
  auto jpeg = jpeg_of(cut, w, h);
  if (!jpeg) return std::nullopt;
  proto::Tiles t{kWidth, kHeight, {}};
  t.tiles.push_back(proto::Tile{x, y, w, h, std::move(*jpeg)});
  return t;
}

// Marks a click with a 16x16 square: red for button 0, green for 1, blue for any other.
std::optional<proto::Msg> button_square(uint8_t button, int32_t px, int32_t py) {
  uint32_t colour = button == 0 ? 0x0000FF : button == 1 ? 0x00FF00 : 0xFF0000;
  std::vector<uint8_t> sq(16 * 16 * 3);
  for (size_t i = 0; i < 16 * 16; ++i) {
    sq[i * 3] = colour & 0xFF, sq[i * 3 + 1] = (colour >> 8) & 0xFF, sq[i * 3 + 2] = (colour >> 16) & 0xFF;
  }
  auto jpeg = jpeg_of(sq, 16, 16);
  if (!jpeg) return std::nullopt;
  // Centres the square on the point but keeps all of it on the screen, hence 640 - 16 and 480 -
  // 16: px = 2 gives x = 0 and px = 320 gives 312.
  uint32_t x = uint32_t(std::clamp(px - 8, 0, 624)), y = uint32_t(std::clamp(py - 8, 0, 464));
  proto::Tiles t{kWidth, kHeight, {}};
  t.tiles.push_back(proto::Tile{x, y, 16, 16, std::move(*jpeg)});
  return t;
}

// Gives the key code for a character, with 0x100 added when shift is needed, or -1 when the table
// has none: "a" is 0x41 and "A" is 0x141.
int us_layout_vk(char32_t c) {
  if (c == ' ') return 0x20;
  if (c >= '0' && c <= '9') return int(c);
  if (c >= 'a' && c <= 'z') return int(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return int(c) + 0x100;
  static constexpr std::string_view shifted_digits = ")!@#$%^&*(";
  // The position in the string is the digit: ")" at 0 gives 0x130 and "!" at 1 gives 0x131. The c
  // < 0x80 test is needed because the cast cuts off high bits and would turn U+0121 into "!".
  if (auto at = shifted_digits.find(char(c)); c < 0x80 && at != std::string_view::npos) return 0x130 + int(at);
  struct Row {
    int vk;
    char plain, shift;
  };
  static constexpr Row rows[] = {{0xC0, '`', '~'}, {0xBD, '-', '_'}, {0xBB, '=', '+'}, {0xDB, '[', '{'},
                                 {0xDD, ']', '}'}, {0xDC, '\\', '|'}, {0xBA, ';', ':'}, {0xDE, '\'', '"'},
                                 {0xBC, ',', '<'}, {0xBE, '.', '>'}, {0xBF, '/', '?'}};
  for (const auto& r : rows) {
    if (c == char32_t(r.plain)) return r.vk;
    if (c == char32_t(r.shift)) return r.vk + 0x100;
  }
  return -1;
}

// Tries the table first, then digits and letters, whose codes equal their characters, then the
// function keys.
std::string key_name(uint16_t vk) {
  static const std::pair<uint16_t, const char*> names[] = {
      {0x08, "BACK"},     {0x09, "TAB"},      {0x0D, "RETURN"},   {0x10, "SHIFT"},  {0x11, "CONTROL"},
      {0x12, "MENU"},     {0x1B, "ESCAPE"},   {0x20, "SPACE"},    {0x21, "PRIOR"},  {0x22, "NEXT"},
      {0x23, "END"},      {0x24, "HOME"},     {0x25, "LEFT"},     {0x26, "UP"},     {0x27, "RIGHT"},
      {0x28, "DOWN"},     {0x2D, "INSERT"},   {0x2E, "DELETE"},   {0x5B, "LWIN"},   {0x5C, "RWIN"},
      {0xA0, "LSHIFT"},   {0xA1, "RSHIFT"},   {0xA2, "LCONTROL"}, {0xA3, "RCONTROL"}, {0xA4, "LMENU"},
      {0xA5, "RMENU"}};
  for (const auto& [k, n] : names) {
    if (k == vk) return n;
  }
  if ((vk >= '0' && vk <= '9') || (vk >= 'A' && vk <= 'Z')) return std::string(1, char(vk));
  // 0x70 gives F1 and 0x87 gives F24.
  if (vk >= 0x70 && vk <= 0x87) return base::fmt("F{}", int(vk) - 0x6F);
  // Room for the longest case, "0xFFFF" and its terminator.
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", unsigned(vk));
  return buf;
}

// Writes a step as "U+0041 down" for a character or "UP(ext) down" for a key.
std::string format_step(const hostside::KeyStep& step) {
  if (const auto* c = std::get_if<hostside::CharStep>(&step)) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "U+%04X %s", unsigned(c->cp), c->down ? "down" : "up");
    return buf;
  }
  const auto& v = std::get<hostside::VkStep>(step);
  return base::fmt("{}{} {}", key_name(v.vk), v.extended ? "(ext)" : "", v.down ? "down" : "up");
}

// Messages without a lambda of their own fall to the generic one, which uses proto::describe.
// Clipboard text is written out in full, with its length in bytes.
std::string input_text(const proto::Msg& m) {
  return std::visit(
      base::Overload{
          [](const proto::MouseMove& v) { return base::fmt("MouseMove x={} y={}", v.x, v.y); },
          [](const proto::MouseDelta& v) { return base::fmt("MouseDelta dx={} dy={}", v.dx, v.dy); },
          [](const proto::MouseButton& v) {
            return base::fmt("MouseButton button={} down={}", v.button, v.down);
          },
          [](const proto::Wheel& v) { return base::fmt("Wheel lines={}", v.lines); },
          [](const proto::Key& v) { return base::fmt("Key code={} named={} down={}", v.code, v.named, v.down); },
          [](const proto::KeyVk& v) { return base::fmt("KeyVk vk={} ext={} down={}", v.vk, v.ext, v.down); },
          [](const proto::Special& v) { return base::fmt("Special code={}", v.code); },
          [](const proto::Clipboard& v) { return base::fmt("Clipboard len={} text={}", v.text.size(), v.text); },
          [&](const auto&) { return base::fmt("other {}", proto::describe(m)); },
      },
      m);
}

void log_input(std::string_view text) {
  // The precision is required because a string_view need not end in a null byte. The flush makes
  // the line appear at once when the output is a pipe.
  std::printf("TESTHOST input: %.*s\n", int(text.size()), text.data());
  std::fflush(stdout);
  append_log(text);
}

// Ends when the ended cell is set, the input channel closes or a send fails; any of the opening
// messages failing ends it before the loop.
void session_thread(hostside::SessionMedia media, std::shared_ptr<base::Clock> clock) {
  const auto& out = media.sink;
  auto& cells = *media.cells;
  if (!out(proto::ScreenInfo{kWidth, kHeight})) return;
  if (!out(proto::Monitors{0, {proto::MonitorInfo{"TESTHOST", kWidth, kHeight, true}}})) return;
  if (!out(proto::Resolutions{{{kWidth, kHeight}}})) return;
  if (!send(out, full_frame(0))) return;
  std::printf("TESTHOST session live: %ux%u JPEG\n", kWidth, kHeight);
  std::fflush(stdout);

  LayoutOnly layout;
  // Works out the key steps against the US layout; LayoutOnly discards whatever the injector
  // sends.
  hostside::InputInjector keys(layout, nullptr);
  // The centre of the screen, where a click is drawn if no move came before it.
  int32_t px = 320, py = 240;
  uint32_t counter = 0;
  auto tick = clock->now();
  while (!cells.ended.load()) {
    base::RecvStatus st = base::RecvStatus::Empty;
    // The time-out bounds how long the end flag, a key frame request and the one-second tick go
    // unnoticed without input.
    auto m = media.input.recv_timeout(std::chrono::milliseconds(50), &st);
    // Only a closed channel ends the loop; a plain time-out leaves m empty and goes on to the
    // periodic work.
    if (st == base::RecvStatus::Closed) break;
    if (m) {
      if (auto steps = hostside::inject_named_key(keys, *m); steps && !steps->empty()) {
        std::string joined;
        for (const auto& s : *steps) joined += (joined.empty() ? "" : ", ") + format_step(s);
        std::printf("TESTHOST inject: %s\n", joined.c_str());
        std::fflush(stdout);
        append_log("inject: " + joined);
      }
      log_input(input_text(*m));
      if (const auto* mv = std::get_if<proto::MouseMove>(&*m)) {
        // Echoes the position as received, in units of 0 to 10000, while px and py are clamped and
        // scaled to pixels: x = 5000 becomes 319 and 10000 becomes 639.
        if (!out(proto::Cursor{mv->x, mv->y, true})) break;
        px = std::clamp(mv->x, 0, 10000) * 639 / 10000;
        py = std::clamp(mv->y, 0, 10000) * 479 / 10000;
      } else if (const auto* b = std::get_if<proto::MouseButton>(&*m); b && b->down) {
        if (!send(out, button_square(b->button, px, py))) break;
      } else if (const auto* c = std::get_if<proto::Clipboard>(&*m)) {
        if (!out(proto::Clipboard{"echo:" + c->text})) break;
      }
    }
    // The exchange clears the request before the frame is made, so one arriving meanwhile is
    // served on the next pass. Using the current counter keeps the frame in line with the last
    // tile.
    if (cells.keyframe_wanted->exchange(false) && !send(out, full_frame(counter))) break;
    if (clock->now() - tick >= std::chrono::seconds(1)) {
      // Restarts from now instead of adding a second, so a stall is not followed by a burst of
      // late ticks.
      tick = clock->now();
      ++counter;
      if (!send(out, tile_of(draw_screen(counter), kBoxX, kBoxY, kBoxW, kBoxH))) break;
    }
  }
}

void start_session(hostside::SessionMedia media) {
  // The detached thread owns the media; mutable is needed to move them out of the lambda.
  base::spawn_named("testhost", [media = std::move(media)]() mutable {
    session_thread(std::move(media), base::system_clock());
  }).detach();
}

}  // namespace testhost
