/*
 * Turns RGBA pixels into shared textures destroyed with their last handle, or wraps an existing id
 * without owning it.
 */
#include "meet/ui/texture.hpp"

#include "app/gui_frame.hpp"

namespace meetwindow {

TextureRef load_texture(std::string name, const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0 || width > 16384 || height > 16384) return nullptr;
  // Dividing avoids an overflowing product; width is known to be nonzero here. A 2 x 2 picture
  // needs 16 bytes.
  if (rgba.size() / 4 / width < height) return nullptr;
  const uint64_t id = main::create_texture(rgba.data(), width, height);
  auto* t = new Texture{uintptr_t(id), width, height, std::move(name)};
  return TextureRef(t, [](const Texture* p) {
    if (p->id) main::destroy_texture(p->id);
    delete p;
  });
}

TextureRef borrowed_texture(uintptr_t id, uint32_t width, uint32_t height, std::string name) {
  return std::make_shared<const Texture>(Texture{id, width, height, std::move(name)});
}

}  // namespace meetwindow
