// The input backend over the platform's injection layer.
#include "host/system_input.hpp"
#include "platform/vk_keysyms.hpp"
#include "platform/x11_input.hpp"

namespace hostside {

namespace {

// Adapts the InputBackend interface to the X11 layer, which it owns. Most calls pass straight
// through; the others convert between the platform's result types and the backend's.
class SystemInput final : public InputBackend {
 public:
  explicit SystemInput(std::unique_ptr<platform::X11Input> x) : x_(std::move(x)) {}
  // A key counts as known when its unshifted form has a keysym.
  bool knows_vk(uint16_t vk) override { return platform::vk_to_keysym(vk, false).has_value(); }
  void send_key(const KeyStep& step) override {
    if (const auto* v = std::get_if<VkStep>(&step)) {
      x_->key_vk(v->vk, v->extended, v->down);
    } else {
      // A step that is not a VkStep must be a CharStep; std::get would throw on anything else.
      const auto& c = std::get<CharStep>(step);
      x_->key_char(c.cp, c.down);
    }
  }
  std::optional<LayoutKey> layout_key(char32_t cp) override {
    auto k = x_->layout_key(cp);
    if (!k) return std::nullopt;
    // Shift is the only modifier taken from the platform's answer; the last two flags are fixed to
    // false.
    return LayoutKey{k->vk, k->shift, false, false};
  }
  bool caps_lock() override { return x_->caps_lock(); }
  void move_to(int32_t x, int32_t y) override { x_->move_to(x, y); }
  void move_by(int32_t dx, int32_t dy) override { x_->move_by(dx, dy); }
  void button(uint8_t code, bool down) override { x_->button(code, down); }
  void wheel(int32_t lines) override { x_->wheel(lines); }
  std::optional<Point> cursor() override {
    // Comes before the query so that moves sent earlier are taken into account in the position
    // read.
    x_->sync();
    auto p = x_->pointer();
    if (!p) return std::nullopt;
    return Point{p->x, p->y};
  }
  void set_cursor(int32_t x, int32_t y) override { x_->warp(x, y); }
  ScreenRect virtual_desktop() override {
    auto d = x_->desktop();
    return ScreenRect{d.x, d.y, d.w, d.h};
  }
  // Sends nothing and says so, letting the caller tell that the request had no effect.
  bool send_sas() override { return false; }

 private:
  std::unique_ptr<platform::X11Input> x_;
};

}  // namespace

// A display that cannot be opened is returned as the error, so a SystemInput exists only around an
// opened X11Input.
Result<std::unique_ptr<InputBackend>> open_system_input() {
  auto x = platform::X11Input::open();
  if (!x) return base::fail(x.error());
  return std::unique_ptr<InputBackend>(new SystemInput(std::move(*x)));
}

}  // namespace hostside
