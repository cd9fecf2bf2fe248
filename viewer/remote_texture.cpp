/*
 * Keeps one OpenGL texture filled with the latest RGBA picture. The first upload creates it, a new
 * size allocates its storage again, and an equal size overwrites the pixels in place. The
 * destructor calls release, so the owning GL context must be current then too.
 */
#include "viewer/remote_texture.hpp"

#include <GL/gl.h>

namespace app_session {

bool RemoteTexture::upload(uint32_t w, uint32_t h, std::span<const uint8_t> rgba, bool nearest) {
  if (w == 0 || h == 0 || rgba.size() < size_t(w) * h * 4) return false;
  GLint old = 0;
  // The caller's texture binding is remembered here and put back at the end.
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &old);
  bool fresh = id_ == 0;
  if (fresh) {
    GLuint id = 0;
    glGenTextures(1, &id);
    id_ = id;
  }
  glBindTexture(GL_TEXTURE_2D, id_);
  // Filters belong to the texture object, so they are set only when it is new or the mode changes.
  if (fresh || nearest != nearest_) {
    GLint filter = nearest ? GL_NEAREST : GL_LINEAR;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    nearest_ = nearest;
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  if (fresh || w != width_ || h != height_) {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, GLsizei(w), GLsizei(h), 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    width_ = w;
    height_ = h;
  } else {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(w), GLsizei(h), GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  }
  glBindTexture(GL_TEXTURE_2D, GLuint(old));
  return true;
}

void RemoteTexture::release() {
  if (id_ == 0) return;
  GLuint id = id_;
  glDeleteTextures(1, &id);
  // Zero makes a second release do nothing and the next upload create a new texture.
  id_ = 0;
  width_ = height_ = 0;
}

}  // namespace app_session
