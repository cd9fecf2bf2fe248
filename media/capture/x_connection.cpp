/*
 * Hands out the calling thread's cached display connection, replacing it once broken; callers
 * share its ownership.
 */
#include "media/capture/x_connection.hpp"

namespace capture {

std::shared_ptr<platform::x11::Connection> x_connection() {
  thread_local std::shared_ptr<platform::x11::Connection> conn;
  if (conn && !conn->broken()) return conn;
  conn.reset();
  auto c = platform::x11::Connection::open();
  if (c) conn = std::move(*c);
  return conn;
}

}  // namespace capture
